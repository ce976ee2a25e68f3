#include "settings/ServerItem.h"

#include "platform/AsciiCase.h"

#include <arpa/inet.h>

#include <algorithm>

namespace {

const std::string ImplicitScheme = "pop3s://";
const std::string StartTlsScheme = "starttls://";

bool PortNumber(const std::string& Text, int& Port) {
  if (Text.empty() || Text.size() > 5 ||
      !std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return false;
  int Value = std::stoi(Text);
  if (Value < 1 || Value > 65535)
    return false;
  Port = Value;
  return true;
}

} // namespace

int DefaultPort(TMailSecurity Security) {
  return Security == TMailSecurity::SslTls ? 995 : 110;
}

void ParseServerItem(const std::string& Item, TMailSettings& Settings) {
  std::string Rest = Item;
  Settings.Security = TMailSecurity::None;
  if (StartsWithTextAscii(Rest, ImplicitScheme)) {
    Settings.Security = TMailSecurity::SslTls;
    Rest.erase(0, ImplicitScheme.size());
  } else if (StartsWithTextAscii(Rest, StartTlsScheme)) {
    Settings.Security = TMailSecurity::StartTls;
    Rest.erase(0, StartTlsScheme.size());
  }
  Settings.Port = DefaultPort(Settings.Security);
  std::size_t Colon = Rest.rfind(':');
  int Port = 0;
  if (Colon != std::string::npos && PortNumber(Rest.substr(Colon + 1), Port)) {
    Settings.Port = Port;
    Rest.erase(Colon);
  }
  Settings.Host = std::move(Rest);
}

std::string ComposeServerItem(const TMailSettings& Settings) {
  // No host means no settings: nothing to secure.
  if (Settings.Host.empty())
    return std::string();
  const std::string Port = std::to_string(Settings.Port);
  switch (Settings.Security) {
  case TMailSecurity::SslTls:
    return ImplicitScheme + Settings.Host + ":" + Port;
  case TMailSecurity::StartTls:
    return StartTlsScheme + Settings.Host + ":" + Port;
  case TMailSecurity::None:
    break;
  }
  return Settings.Port == 110 ? Settings.Host : Settings.Host + ":" + Port;
}

bool IsLoopbackHost(const std::string& Host) {
  if (SameTextAscii(Host, "localhost") || SameTextAscii(Host, "localhost."))
    return true;
  in_addr Address{};
  return inet_pton(AF_INET, Host.c_str(), &Address) == 1 && (ntohl(Address.s_addr) >> 24) == 127;
}
