/*
 * Reads and writes the host item of the settings file and checks hosts and ports typed by the
 * user. ParseServerItem and ComposeServerItem share the Schemes table: parsing maps any listed
 * name to a protocol and security choice, and composing picks the first entry for a choice.
 * CheckBareHost applies the same host rules to parsed items and to dialog input. Every message
 * quotes file text through Shown, and Fail records the field and reason and returns false, so each
 * check can end its caller in one statement.
 */
#include "settings/ServerItem.h"

#include "platform/AsciiCase.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string_view>

namespace {

// Maps one scheme name, compared without case, to the protocol and security it selects.
struct TScheme {
  const char* Name;
  TMailProtocol Protocol;
  TMailSecurity Security;
};

// The first scheme of each choice is the one written.
const TScheme Schemes[] = {
    {"pop3s", TMailProtocol::Pop3, TMailSecurity::SslTls},
    {"starttls", TMailProtocol::Pop3, TMailSecurity::StartTls},
    {"pop3", TMailProtocol::Pop3, TMailSecurity::None},
    {"imaps", TMailProtocol::Imap, TMailSecurity::SslTls},
    {"imap+starttls", TMailProtocol::Imap, TMailSecurity::StartTls},
    {"imap", TMailProtocol::Imap, TMailSecurity::None},
};

// The separator that marks a scheme. An item without it is plain POP3 without security.
const std::string_view SchemeEnd = "://";

// Text from a file, quoted for a message: bytes that are not printable ASCII shown as \xNN, and
// a long text cut, so that a damaged file cannot garble the terminal or the dialog.
std::string Shown(std::string_view Text) {
  constexpr std::size_t Longest = 40;
  std::string Out = "\"";
  // For example, "a" then a tab then "b" shows as "a\x09b" in quotes. A 45-byte text shows its
  // first 40 bytes followed by "...".
  for (std::size_t I = 0; I < Text.size() && I < Longest; ++I) {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    if (C >= 0x20 && C < 0x7F) {
      Out.push_back(static_cast<char>(C));
    } else {
      static const char Digits[] = "0123456789ABCDEF";
      Out += "\\x";
      Out.push_back(Digits[C >> 4]);
      Out.push_back(Digits[C & 15]);
    }
  }
  if (Text.size() > Longest)
    Out += "...";
  return Out + "\"";
}

bool IsIPv6(std::string_view Text) {
  in6_addr Address{};
  // A copy is needed because inet_pton reads a zero-terminated string. Brackets are not accepted
  // here, so callers strip them first.
  return inet_pton(AF_INET6, std::string(Text).c_str(), &Address) == 1;
}

bool IsLetterOrDigit(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9');
}

// A host name by the rules of DNS: labels of letters, digits and hyphens, 1 to 63 octets each,
// no hyphen at either end, at most 253 octets in all, an optional final dot. Underscores are
// let through as well: internal names such as "mail_01.corp" resolve on many networks.
// A name of digits and dots only must be a whole dotted IPv4 address: "127.1" or "1.2.3.256"
// would otherwise be read differently by different resolvers.
bool CheckBareHost(std::string_view Host, std::string& Reason) {
  if (Host.empty()) {
    Reason = "the host is missing";
    return false;
  }
  // Character checks run over the whole host before any structure check, so a bad character is
  // reported even in a name that is also too long.
  for (char Ch : Host) {
    const unsigned char C = static_cast<unsigned char>(Ch);
    if (C == ' ') {
      Reason = "the host " + Shown(Host) + " contains a space";
      return false;
    }
    if (C < 0x20 || C == 0x7F) {
      Reason = "the host " + Shown(Host) + " contains a control character";
      return false;
    }
    if (C >= 0x80) {
      Reason = "the host " + Shown(Host) +
               " contains a non-ASCII character; write an international name in its xn-- form";
      return false;
    }
    if (!IsLetterOrDigit(Ch) && Ch != '.' && Ch != '-' && Ch != '_') {
      Reason = "the host " + Shown(Host) + " contains \"" + std::string(1, Ch) +
               "\", which no host name has";
      return false;
    }
  }
  // At least one digit is required, so "..." is not numeric and falls through to the label check,
  // which reports an empty part. "127.1" is numeric but is refused because it is not four dotted
  // parts.
  const bool Numeric = Host.find_first_not_of(".0123456789") == std::string_view::npos &&
                       Host.find_first_of("0123456789") != std::string_view::npos;
  if (Numeric) {
    in_addr Address{};
    if (inet_pton(AF_INET, std::string(Host).c_str(), &Address) == 1)
      return true;
    Reason = Shown(Host) + " is not an IPv4 address: write four numbers from 0 to 255 with dots";
    return false;
  }
  std::string_view Name = Host;
  // The final dot is dropped before the length check. "a." therefore checks as "a", and "."
  // becomes an empty name that fails as an empty part.
  if (Name.back() == '.')
    Name.remove_suffix(1);
  if (Name.size() > 253) {
    Reason = "the host name is longer than 253 characters";
    return false;
  }
  std::size_t Start = 0;
  for (;;) {
    // Clamping npos to the size makes the last label run to the end. For example,
    // "mail.example.com" yields "mail", "example" and then "com", which returns true.
    const std::size_t Dot = std::min(Name.find('.', Start), Name.size());
    const std::string_view Label = Name.substr(Start, Dot - Start);
    if (Label.empty()) {
      Reason = "the host name " + Shown(Host) + " has an empty part between dots";
      return false;
    }
    if (Label.size() > 63) {
      Reason = "a part of the host name is longer than 63 characters";
      return false;
    }
    if (Label.front() == '-' || Label.back() == '-') {
      Reason = "a part of the host name " + Shown(Host) + " begins or ends with a hyphen";
      return false;
    }
    if (Dot == Name.size())
      return true;
    Start = Dot + 1;
  }
}

bool ParsePort(std::string_view Text, int& Port, std::string& Reason) {
  if (Text.empty()) {
    Reason = "the port is missing after \":\"";
    return false;
  }
  // Only digits pass this point, so signs, spaces and hexadecimal never reach the conversion.
  if (!std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; })) {
    Reason = "the port " + Shown(Text) + " is not a number";
    return false;
  }
  long Value = 0;
  for (char C : Text) {
    Value = Value * 10 + (C - '0');
    // Stopping once past 65535 keeps a long run of digits from overflowing; the range check below
    // then refuses it. "0" fails as below 1, and "70000" fails as above 65535.
    if (Value > 65535)
      break;
  }
  if (Value < 1 || Value > 65535) {
    // Shown is not needed because the text is all digits here. A long number is cut to 20 digits
    // followed by "...".
    const std::string Digits =
        Text.size() > 20 ? std::string(Text.substr(0, 20)) + "..." : std::string(Text);
    Reason = "the port " + Digits + " is not between 1 and 65535";
    return false;
  }
  Port = static_cast<int>(Value);
  return true;
}

// Returns false so that callers can end with `return Fail(...)`.
bool Fail(TServerItemError& Error, TServerField Field, std::string Reason) {
  Error.Field = Field;
  Error.Reason = std::move(Reason);
  return false;
}

} // namespace

int DefaultPort(TMailProtocol Protocol, TMailSecurity Security) {
  if (Protocol == TMailProtocol::Imap)
    return Security == TMailSecurity::SslTls ? 993 : 143;
  return Security == TMailSecurity::SslTls ? 995 : 110;
}

int DefaultPort(TMailSecurity Security) {
  return DefaultPort(TMailProtocol::Pop3, Security);
}

bool ParseServerItem(const std::string& Item, TMailSettings& Settings, TServerItemError& Error) {
  std::string_view Rest = Item;
  TMailProtocol Protocol = TMailProtocol::Pop3;
  TMailSecurity Security = TMailSecurity::None;
  // The empty-scheme test comes before the unknown test, so "://host" reports a missing connection
  // type rather than an unknown one.
  if (const std::size_t End = Rest.find(SchemeEnd); End != std::string_view::npos) {
    const std::string_view Scheme = Rest.substr(0, End);
    const auto Known = std::find_if(std::begin(Schemes), std::end(Schemes), [&](const TScheme& S) {
      return SameTextAscii(Scheme, S.Name);
    });
    if (Scheme.empty())
      return Fail(Error, TServerField::Connection, "the connection type before \"://\" is missing");
    if (Known == std::end(Schemes))
      return Fail(Error, TServerField::Connection,
                  "unknown connection type " + Shown(Scheme) +
                      "; known are pop3s, starttls, imaps, imap+starttls and imap");
    Protocol = Known->Protocol;
    Security = Known->Security;
    Rest.remove_prefix(End + SchemeEnd.size());
  }

  std::string_view Host, PortText;
  bool HasPort = false;
  std::string Reason;
  // The bracket form stores the address without brackets. "[::1]:995" gives host "::1" and port
  // text "995", "[::1]" gives no port, and "[::1]x" is refused.
  if (!Rest.empty() && Rest.front() == '[') {
    const std::size_t Close = Rest.find(']');
    if (Close == std::string_view::npos)
      return Fail(Error, TServerField::Host, "the IPv6 address has no closing \"]\"");
    Host = Rest.substr(1, Close - 1);
    if (!IsIPv6(Host))
      return Fail(Error, TServerField::Host,
                  Shown(Rest.substr(0, Close + 1)) + " is not an IPv6 address");
    const std::string_view After = Rest.substr(Close + 1);
    if (!After.empty() && After.front() != ':')
      return Fail(Error, TServerField::Host,
                  "unexpected text " + Shown(After) + " after the IPv6 address");
    HasPort = !After.empty();
    if (HasPort)
      PortText = After.substr(1);
  } else {
    const std::size_t Colon = Rest.find(':');
    // A second colon can only mean an unbracketed IPv6 address, since a bare host has no colon and
    // the port follows the first one.
    if (Colon != std::string_view::npos && Rest.find(':', Colon + 1) != std::string_view::npos)
      return Fail(Error, TServerField::Host,
                  "an IPv6 address must be written in brackets, as [::1]");
    Host = Rest.substr(0, Colon);
    // "host:" sets HasPort with empty port text, which ParsePort refuses as a missing port. An
    // empty Rest reaches CheckBareHost and fails as a missing host.
    HasPort = Colon != std::string_view::npos;
    if (HasPort)
      PortText = Rest.substr(Colon + 1);
    if (!CheckBareHost(Host, Reason))
      return Fail(Error, TServerField::Host, Reason);
  }
  int Port = DefaultPort(Protocol, Security);
  if (HasPort && !ParsePort(PortText, Port, Reason))
    return Fail(Error, TServerField::Port, Reason);

  // Settings is written only here, after every check has passed, so any failure leaves it as it
  // was.
  Settings.Host = std::string(Host);
  Settings.Protocol = Protocol;
  Settings.Security = Security;
  Settings.Port = Port;
  return true;
}

std::string ComposeServerItem(const TMailSettings& Settings) {
  // No host means no settings: nothing to secure.
  if (Settings.Host.empty())
    return std::string();
  // Only an IPv6 address can hold a colon, because bare hosts allow none, so the colon decides the
  // brackets.
  const bool IPv6 = Settings.Host.find(':') != std::string::npos;
  const std::string Host = IPv6 ? "[" + Settings.Host + "]" : Settings.Host;
  const std::string Port = std::to_string(Settings.Port);
  if (Settings.Protocol == TMailProtocol::Pop3 && Settings.Security == TMailSecurity::None)
    return Settings.Port == 110 ? Host : Host + ":" + Port;
  const auto Scheme = std::find_if(std::begin(Schemes), std::end(Schemes), [&](const TScheme& S) {
    return S.Protocol == Settings.Protocol && S.Security == Settings.Security;
  });
  return std::string(Scheme->Name) + "://" + Host + ":" + Port;
}

bool CheckServerSettings(const TMailSettings& Settings, TServerItemError& Error) {
  std::string Reason;
  // Takes the host as TMailSettings holds it: a colon means IPv6 without brackets, and anything
  // else follows the bare-host rules, where an empty host fails as missing.
  if (Settings.Host.find(':') != std::string::npos) {
    if (!IsIPv6(Settings.Host))
      return Fail(Error, TServerField::Host, Shown(Settings.Host) + " is not an IPv6 address");
  } else if (!CheckBareHost(Settings.Host, Reason)) {
    return Fail(Error, TServerField::Host, Reason);
  }
  if (Settings.Port < 1 || Settings.Port > 65535)
    return Fail(Error, TServerField::Port,
                "the port " + std::to_string(Settings.Port) + " is not between 1 and 65535");
  return true;
}

bool IsLoopbackHost(const std::string& Host) {
  // Compared without case, with or without the final dot.
  if (SameTextAscii(Host, "localhost") || SameTextAscii(Host, "localhost."))
    return true;
  in_addr Address{};
  if (inet_pton(AF_INET, Host.c_str(), &Address) == 1)
    return (ntohl(Address.s_addr) >> 24) == 127;
  std::string Bare = Host;
  // Strips the brackets only when something lies between them.
  if (Bare.size() > 2 && Bare.front() == '[' && Bare.back() == ']')
    Bare = Bare.substr(1, Bare.size() - 2);
  in6_addr Address6{};
  if (inet_pton(AF_INET6, Bare.c_str(), &Address6) != 1)
    return false;
  // An IPv4 loopback address written as IPv6 reaches this machine as well.
  return IN6_IS_ADDR_LOOPBACK(&Address6) ||
         (IN6_IS_ADDR_V4MAPPED(&Address6) && Address6.s6_addr[12] == 127);
}
