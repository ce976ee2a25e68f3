#pragma once

#include <string>

// What a keyring call came to. Ok means found (Lookup), stored (Store) or removed (Remove).
enum class TKeyringStatus {
  Ok,
  NotFound,     // no password kept for this server and account
  NotReachable, // no session bus, no Secret Service on it, or no answer in time
  Locked,       // the keyring holding the password (or taking it) is locked
  Failed,       // anything else; Message says what
};

struct TKeyringResult {
  TKeyringStatus Status = TKeyringStatus::Failed;
  std::string Password; // Lookup's find; empty otherwise
  std::string Message;  // for the user, empty when Ok
};

// The desktop's password store as the settings dialog and the command line see it: one
// password per mail server (the host item of login.inf, e.g. "pop3s://mail.example.com:995")
// and account name. Passwords are byte strings; server and account must be UTF-8 without zero
// bytes (the keyring's attributes are text), otherwise the call is Failed. No call blocks for
// long or asks the user anything: a keyring that would need unlocking reports Locked.
class TPasswordKeyring {
public:
  virtual ~TPasswordKeyring() = default;

  virtual TKeyringResult Lookup(const std::string& HostItem, const std::string& Account) = 0;
  // Replaces a password kept for the same server and account.
  virtual TKeyringResult Store(const std::string& HostItem, const std::string& Account,
                               const std::string& Password) = 0;
  virtual TKeyringResult Remove(const std::string& HostItem, const std::string& Account) = 0;
};
