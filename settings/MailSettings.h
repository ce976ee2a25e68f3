#pragma once

#include <string>

// How the connection to the mail server is secured: implicit TLS ("SSL/TLS", usually port 995
// for POP3, 993 for IMAP), STLS or STARTTLS after the greeting ("STARTTLS", usually 110 or 143),
// or not at all ("None").
enum class TMailSecurity { None, SslTls, StartTls };

// Which protocol the mailbox speaks.
enum class TMailProtocol { Pop3, Imap };

// The mail account settings kept in login.inf: byte strings, FilterText empty when no keyword
// filter is set. Host is a host name, an IPv4 address or an IPv6 address without brackets.
// Protocol, Security and Port travel inside the host item of the file (ServerItem.h); a file
// without them means POP3 without security on port 110, as before they existed.
struct TMailSettings {
  std::string Host;
  std::string User;
  std::string Password;
  std::string FilterText;
  TMailSecurity Security = TMailSecurity::None;
  int Port = 110;
  TMailProtocol Protocol = TMailProtocol::Pop3;
};
