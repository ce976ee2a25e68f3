#include "settings/SettingsFile.h"

#include "platform/ExecutablePath.h"
#include "settings/CommaText.h"
#include "settings/EncryptIt.h"
#include "settings/ServerItem.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
  if (access(Beside.c_str(), F_OK) == 0 || ExeDirectory.empty() ||
      access(ExeDirectory.c_str(), W_OK) == 0)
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

bool LoadSettings(const std::string& FileName, TMailSettings& Settings) {
  try {
    std::string Text;
    DecryptFromFile(FileName, Text, SettingsKeyStart);
    std::vector<std::string> Items = SplitCommaText(Text);
    if (Items.size() < 3)
      return false;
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
    ParseServerItem(Items[0], Settings);
    Settings.User = std::move(Items[1]);
    Settings.Password = std::move(Items[2]);
    Settings.FilterText = Filter.substr(First, Last - First);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// A zero byte ends the settings text when it is read, so a value is stored only up to one;
// otherwise everything after it in the file would be lost.
std::string UpToZero(const std::string& Value) {
  return Value.substr(0, Value.find('\0'));
}

} // namespace

void SaveSettings(const std::string& FileName, const TMailSettings& Settings) {
  // Host, account name and password are quoted where they would not read back as written;
  // the filter text is stored as it is and read back normalised into single-spaced words.
  std::string Text = QuoteCommaItem(UpToZero(ComposeServerItem(Settings))) + "," +
                     QuoteCommaItem(UpToZero(Settings.User)) + "," +
                     QuoteCommaItem(UpToZero(Settings.Password)) + "," +
                     UpToZero(Settings.FilterText) + ",";
  EncryptToFile(Text, FileName, SettingsKeyStart);
}
