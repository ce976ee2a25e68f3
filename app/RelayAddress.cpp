/*
 * Turns the bracketed IPv4 address of the last qualifying Received line into a blocklist name with
 * its parts reversed; AllDigits rejects any part that is not plain decimal.
 */
#include "app/RelayAddress.h"

#include "settings/CommaText.h"

#include <algorithm>

namespace {

bool AllDigits(const std::string& S) {
  return !S.empty() && std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
}

} // namespace

bool RelayQueryName(const std::vector<std::string>& HeaderLines, const std::string& Zone,
                    std::string& QueryName) {
  const std::string* Relay = nullptr;
  // Later lines overwrite earlier matches, so the last qualifying line wins.
  for (const std::string& Line : HeaderLines)
    if (Line.find("Received: from ") != std::string::npos && Line.find('[') != std::string::npos)
      Relay = &Line;
  if (Relay == nullptr)
    return false;
  std::size_t Open = Relay->find('[');
  std::size_t Close = Relay->find(']');
  if (Close == std::string::npos || Close < Open)
    return false;
  std::string Address = Relay->substr(Open + 1, Close - Open - 1);
  std::replace(Address.begin(), Address.end(), '.', ',');
  std::vector<std::string> Parts = SplitCommaText(Address);
  if (Parts.size() != 4 || !std::all_of(Parts.begin(), Parts.end(), AllDigits))
    return false;
  QueryName = Parts[3] + "." + Parts[2] + "." + Parts[1] + "." + Parts[0] + Zone;
  return true;
}
