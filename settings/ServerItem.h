#pragma once

#include "settings/MailSettings.h"

#include <string>

// The host item of login.inf carries the protocol, the connection security and the port as
// well, so that the other items read exactly as before:
//
//   mail.example.com                     POP3, None, port 110 (every file written before TLS)
//   mail.example.com:2110                POP3, None, port 2110
//   pop3s://mail.example.com:995         POP3, SSL/TLS
//   starttls://mail.example.com:110      POP3, STARTTLS
//   imaps://mail.example.com:993         IMAP, SSL/TLS
//   imap+starttls://mail.example.com:143 IMAP, STARTTLS
//   imap://mail.example.com:143          IMAP, None
//
// Scheme names compare without case; "pop3://" is read as POP3 without security, though never
// written. A missing port means the usual port of the choice. The host is a host name, a dotted
// IPv4 address or an IPv6 address in brackets ("[::1]", "pop3s://[2001:db8::7]:995").

// The part of the settings a problem is in, for the settings dialog to point at: the protocol
// and security choice, the host or the port.
enum class TServerField { Connection, Host, Port };

struct TServerItemError {
  TServerField Field = TServerField::Host;
  // Short and fit to show the user, e.g. "the port 70000 is not between 1 and 65535".
  std::string Reason;
};

// Reads Item into Host, Protocol, Security and Port of Settings. Anything but the forms above
// (an unknown scheme, a port that is not 1 to 65535 in decimal digits, an unbracketed IPv6
// address, a host with spaces, control bytes or characters no host name has, an empty host) is
// refused: false, Error says why and Settings is left as it was.
bool ParseServerItem(const std::string& Item, TMailSettings& Settings, TServerItemError& Error);

// The host item for Settings, in the forms above; POP3 items exactly as earlier versions wrote
// them, so that older copies of the program still read them. Empty when Host is empty.
std::string ComposeServerItem(const TMailSettings& Settings);

// Whether Host and Port of Settings, as the user gave them, make a host item that
// ParseServerItem reads back; Host as TMailSettings holds it (an IPv6 address without
// brackets). False with the field and the reason otherwise, an empty host included.
bool CheckServerSettings(const TMailSettings& Settings, TServerItemError& Error);

// The usual port of a protocol and security choice: POP3 995 for SSL/TLS, 110 otherwise; IMAP
// 993 for SSL/TLS, 143 otherwise.
int DefaultPort(TMailProtocol Protocol, TMailSecurity Security);
// POP3's usual port.
int DefaultPort(TMailSecurity Security);

// Whether Host names this machine ("localhost", 127.x.x.x, ::1, also written "[::1]"): the only
// place where a password may go without TLS and nobody else can read it.
bool IsLoopbackHost(const std::string& Host);
