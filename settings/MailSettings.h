#pragma once

#include <string>

// How the connection to the mail server is secured: implicit TLS ("SSL/TLS", usually port 995),
// STLS after the greeting ("STARTTLS", usually 110), or not at all ("None").
enum class TMailSecurity { None, SslTls, StartTls };

// The mail account settings kept in login.inf: byte strings, FilterText empty when no keyword
// filter is set. Security and Port travel inside the host item of the file (ServerItem.h); a
// file without them means no security on port 110, as before they existed.
struct TMailSettings {
  std::string Host;
  std::string User;
  std::string Password;
  std::string FilterText;
  TMailSecurity Security = TMailSecurity::None;
  int Port = 110;
};
