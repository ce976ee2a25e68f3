#pragma once

#include <string>

// The mail account settings kept in login.inf: byte strings, FilterText empty when no keyword
// filter is set.
struct TMailSettings {
  std::string Host;
  std::string User;
  std::string Password;
  std::string FilterText;
};
