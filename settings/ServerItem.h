#pragma once

#include "settings/MailSettings.h"

#include <string>

// The host item of login.inf carries the connection security and the port as well, so that
// the other items read exactly as before:
//
//   mail.example.com             None, port 110 (every file written before TLS)
//   mail.example.com:2110        None, port 2110
//   pop3s://mail.example.com:995 SSL/TLS
//   starttls://mail.example.com:110  STARTTLS
//
// Scheme names compare without case. A port that is not a number from 1 to 65535 is no port:
// the whole text after the scheme is the host, on the scheme's usual port.
void ParseServerItem(const std::string& Item, TMailSettings& Settings);
std::string ComposeServerItem(const TMailSettings& Settings);

// The usual port of a security choice: 995 for SSL/TLS, 110 otherwise.
int DefaultPort(TMailSecurity Security);

// Whether Host names this machine ("localhost", 127.x.x.x): the only place where a password
// may go without TLS and nobody else can read it.
bool IsLoopbackHost(const std::string& Host);
