#include "settings/SettingsFile.h"

#include "platform/Exception.h"
#include "platform/ExecutablePath.h"
#include "platform/Files.h"
#include "settings/CommaText.h"
#include "settings/EncryptIt.h"
#include "settings/ServerItem.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace {

bool IsAbsolute(const char* Path) {
  return Path != nullptr && Path[0] == '/';
}

std::string HomeDirectory(const char* Home) {
  if (IsAbsolute(Home))
    return Home;
  // Without HOME the account's entry still names the home directory.
  std::vector<char> Buffer(16384);
  struct passwd Entry;
  struct passwd* Found = nullptr;
  if (getpwuid_r(getuid(), &Entry, Buffer.data(), Buffer.size(), &Found) == 0 && Found != nullptr &&
      IsAbsolute(Found->pw_dir))
    return Found->pw_dir;
  return std::string();
}

} // namespace

std::string SettingsFileIn(const std::string& ExeDirectory, const char* XdgConfigHome,
                           const char* Home) {
  const std::string Beside = ExeDirectory + "login.inf";
  struct stat Info;
  if (!ExeDirectory.empty() && (lstat(Beside.c_str(), &Info) == 0 ||
                                stat((ExeDirectory + "CMakeCache.txt").c_str(), &Info) == 0))
    return Beside;
  std::string ConfigHome;
  if (IsAbsolute(XdgConfigHome))
    ConfigHome = XdgConfigHome;
  else {
    const std::string HomeDir = HomeDirectory(Home);
    // Nowhere else to go: the place beside the executable, whose failure then names it.
    if (HomeDir.empty())
      return Beside;
    ConfigHome = HomeDir + "/.config";
  }
  while (ConfigHome.size() > 1 && ConfigHome.back() == '/')
    ConfigHome.pop_back();
  return ConfigHome + "/veltrane/login.inf";
}

std::string SettingsFileName() {
  const std::string ExeDirectory = ExecutableDirectory();
  std::string FileName =
      SettingsFileIn(ExeDirectory, std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (FileName == ExeDirectory + "login.inf")
    return FileName;
  // The configuration directory may not exist yet on a fresh account; private like the file.
  for (size_t Slash = FileName.find('/', 1); Slash != std::string::npos;
       Slash = FileName.find('/', Slash + 1))
    mkdir(FileName.substr(0, Slash).c_str(), 0700);
  return FileName;
}

namespace {

// Far more than any account and keyword list; a larger file is not read into memory at all.
constexpr off_t LargestSettingsFile = 1 << 20;

// No version of the program ever wrote these: the dialog's fields hold no line breaks. Tab is
// let through, as a pasted one may have reached an account name or password.
bool IsControlByte(unsigned char C) {
  return (C < 0x20 && C != '\t') || C == 0x7F;
}

bool HasControlByte(const std::string& Text) {
  return std::any_of(Text.begin(), Text.end(),
                     [](char C) { return IsControlByte(static_cast<unsigned char>(C)); });
}

TSettingsLoad Result(TSettingsLoadStatus Status, std::string Reason) {
  TSettingsLoad Load;
  Load.Status = Status;
  Load.Reason = std::move(Reason);
  return Load;
}

// The filter items joined into single-spaced words.
std::string FilterWords(const std::vector<std::string>& Items) {
  std::string Filter;
  for (size_t I = 3; I < Items.size(); ++I) {
    Filter += Items[I];
    Filter += ' ';
  }
  size_t First = 0;
  while (First < Filter.size() && static_cast<unsigned char>(Filter[First]) < 33)
    ++First;
  size_t Last = Filter.size();
  while (Last > First && static_cast<unsigned char>(Filter[Last - 1]) < 33)
    --Last;
  return Filter.substr(First, Last - First);
}

} // namespace

TSettingsLoad LoadSettingsFile(const std::string& FileName, TMailSettings& Settings) {
  struct stat Info;
  if (stat(FileName.c_str(), &Info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return Result(TSettingsLoadStatus::Missing, "does not exist");
    return Result(TSettingsLoadStatus::Unreadable, std::strerror(errno));
  }
  if (S_ISDIR(Info.st_mode))
    return Result(TSettingsLoadStatus::Unreadable, "is a directory");
  if (!S_ISREG(Info.st_mode))
    return Result(TSettingsLoadStatus::Unreadable, "is not a regular file");
  if (Info.st_size > LargestSettingsFile)
    return Result(TSettingsLoadStatus::Damaged, "is far too large for a settings file");
  std::string Data;
  errno = 0;
  if (!ReadWholeFile(FileName, Data))
    return Result(TSettingsLoadStatus::Unreadable,
                  errno != 0 ? std::strerror(errno) : "could not be read");

  // As ever, a zero byte ends the text: a value written before zero bytes were kept out of the
  // file then reads as it did.
  std::string Text = DecryptText(Data, SettingsKeyStart);
  Text.resize(std::min(Text.size(), Text.find('\0')));
  if (HasControlByte(Text))
    return Result(TSettingsLoadStatus::Damaged, "contains control characters");
  std::vector<std::string> Items = SplitCommaText(Text);
  if (Items.empty())
    return Result(TSettingsLoadStatus::Damaged, "is empty");
  if (Items.size() < 3)
    return Result(TSettingsLoadStatus::Damaged,
                  "lacks the " + std::string(Items.size() == 1 ? "account name and " : "") +
                      "password");

  TMailSettings Read;
  TSettingsLoad Load;
  if (Items[0].empty()) {
    Load = Result(TSettingsLoadStatus::NoHost, "names no host");
  } else {
    TServerItemError Error;
    if (!ParseServerItem(Items[0], Read, Error)) {
      Load = Result(TSettingsLoadStatus::BadHostItem, Error.Reason);
      Load.Field = Error.Field;
    }
  }
  Read.User = std::move(Items[1]);
  Read.Password = std::move(Items[2]);
  Read.FilterText = FilterWords(Items);
  Settings = std::move(Read);
  return Load;
}

std::string SettingsLoadMessage(const std::string& FileName, const TSettingsLoad& Load) {
  switch (Load.Status) {
  case TSettingsLoadStatus::Loaded:
    return std::string();
  case TSettingsLoadStatus::Missing:
    return FileName + " does not exist; save the account settings from the window's Settings menu";
  case TSettingsLoadStatus::Unreadable:
    if (Load.Reason.compare(0, 3, "is ") == 0)
      return FileName + " " + Load.Reason + ", not the settings file";
    return FileName + " cannot be read: " + Load.Reason;
  case TSettingsLoadStatus::Damaged:
    return FileName + " is damaged (it " + Load.Reason +
           "); save the account settings again from the window's Settings menu";
  case TSettingsLoadStatus::BadHostItem:
    return "the host in " + FileName + " is not usable: " + Load.Reason +
           "; correct it in the window's Settings menu";
  case TSettingsLoadStatus::NoHost:
    return FileName + " names no host";
  }
  return Load.Reason;
}

bool LoadSettings(const std::string& FileName, TMailSettings& Settings) {
  TMailSettings Read;
  const TSettingsLoadStatus Status = LoadSettingsFile(FileName, Read).Status;
  if (Status != TSettingsLoadStatus::Loaded && Status != TSettingsLoadStatus::NoHost)
    return false;
  Settings = std::move(Read);
  return true;
}

namespace {

// A zero byte ends the settings text when it is read, so a value is stored only up to one;
// otherwise everything after it in the file would be lost.
std::string UpToZero(const std::string& Value) {
  return Value.substr(0, Value.find('\0'));
}

std::string FilterForFile(const std::string& Filter) {
  std::string Out = UpToZero(Filter);
  for (char& C : Out)
    if (IsControlByte(static_cast<unsigned char>(C)))
      C = ' ';
  return Out;
}

} // namespace

void CheckSettingsToSave(const TMailSettings& Settings) {
  TMailSettings Server = Settings;
  Server.Host = UpToZero(Settings.Host);
  TServerItemError Error;
  if (!Server.Host.empty() && !CheckServerSettings(Server, Error))
    throw Exception("The settings were not saved: " + Error.Reason);
  if (HasControlByte(UpToZero(Settings.User)))
    throw Exception("The settings were not saved: the account name contains a control character");
  if (HasControlByte(UpToZero(Settings.Password)))
    throw Exception("The settings were not saved: the password contains a control character");
}

void SaveSettings(const std::string& FileName, const TMailSettings& Settings) {
  CheckSettingsToSave(Settings);
  TMailSettings Server = Settings;
  Server.Host = UpToZero(Settings.Host);
  const std::string User = UpToZero(Settings.User), Password = UpToZero(Settings.Password);
  // Host, account name and password are quoted where they would not read back as written;
  // the filter text is stored as it is and read back normalised into single-spaced words.
  std::string Text = QuoteCommaItem(ComposeServerItem(Server)) + "," + QuoteCommaItem(User) + "," +
                     QuoteCommaItem(Password) + "," + FilterForFile(Settings.FilterText) + ",";
  EncryptToFile(Text, FileName, SettingsKeyStart);
}
