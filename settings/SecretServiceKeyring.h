#pragma once

#include "settings/PasswordKeyring.h"

#include <chrono>
#include <string>

// The keyring over the freedesktop Secret Service (GNOME Keyring, KWallet) on the session bus,
// through libsecret. Items carry the schema KeyringSchemaName and the attributes "server" (the
// host item) and "user" (the account), so that `secret-tool lookup server <item> user <account>`
// finds them; their label reads "QZ Veltrane: <account> on <host>" in Seahorse. New passwords
// go to the default collection (the login keyring).
//
// libsecret's calls are synchronous: each call here is cancelled after Timeout and then reports
// NotReachable, so a Secret Service that hangs holds the caller no longer than that.
class TSecretServiceKeyring : public TPasswordKeyring {
public:
  static constexpr const char* KeyringSchemaName = "example.qzveltrane.Veltrane";

  explicit TSecretServiceKeyring(std::chrono::milliseconds Timeout = std::chrono::seconds(5));

  TKeyringResult Lookup(const std::string& HostItem, const std::string& Account) override;
  TKeyringResult Store(const std::string& HostItem, const std::string& Account,
                       const std::string& Password) override;
  TKeyringResult Remove(const std::string& HostItem, const std::string& Account) override;

  // The label an item for this server and account gets.
  static std::string ItemLabel(const std::string& HostItem, const std::string& Account);

private:
  std::chrono::milliseconds FTimeout;
};
