#include "settings/SettingsFile.h"

#include "platform/ExecutablePath.h"
#include "settings/CommaText.h"
#include "settings/EncryptIt.h"
#include "settings/ServerItem.h"

#include <exception>

std::string SettingsFileName() {
  return ExecutableDirectory() + "login.inf";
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
