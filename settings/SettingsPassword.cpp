/*
 * Keeps the password of the settings either in login.inf or in the desktop keyring, under the
 * composed host item and the account name as they read back from the file. Read fills an empty
 * password from the keyring and records which entry the settings had and whether its password was
 * seen. Save stores to the keyring before writing the file, puts the keyring back if the file
 * write throws, and then removes the recorded entry where it is no longer the settings' own.
 * Because that recorded entry links a Read to the Save that follows it, one object must serve
 * both.
 */
#include "settings/SettingsPassword.h"

#include "settings/ServerItem.h"
#include "settings/SettingsFile.h"

#include <glib.h>

namespace {

// The file keeps a value only up to a zero byte (SaveSettings); the keyring entry is named the
// same way, so that it belongs to the settings as they read back.
std::string UpToZero(const std::string& Value) {
  // Without a zero byte, find returns npos, and substr(0, npos) keeps the whole value.
  return Value.substr(0, Value.find('\0'));
}

std::string ServerOf(const TMailSettings& Settings) {
  // The host is cut at a zero byte as SaveSettings cuts it, so the keyring name equals the host
  // item the file really holds.
  TMailSettings Server = Settings;
  Server.Host = UpToZero(Settings.Host);
  return ComposeServerItem(Server);
}

// What the keyring can hold as a name: its attributes are UTF-8 text.
bool IsKeyringName(const std::string& Name) {
  return g_utf8_validate(Name.data(), static_cast<gssize>(Name.size()), nullptr);
}

TKeyringResult OkResult() {
  TKeyringResult R;
  R.Status = TKeyringStatus::Ok;
  return R;
}

} // namespace

TSettingsPassword::TSettingsPassword(TPasswordKeyring& Keyring) : FKeyring(Keyring) {}

TPasswordRead TSettingsPassword::Read(TMailSettings& Settings, bool FromFile) {
  // Cleared first, so a Read that finds no entry does not leave an earlier entry for Save to
  // compare against or remove.
  FHasEntry = false;
  FEntryPasswordKnown = false;
  FEntryPassword.clear();
  TPasswordRead Read;
  Read.Keyring = OkResult();
  // A password already in the file item wins: the keyring is not asked, and Place and Suggested
  // stay File.
  if (!Settings.Password.empty())
    return Read;
  if (!FromFile) {
    // Any answer but silence means a Secret Service is there to keep the password.
    Read.KeyringAsked = true;
    // An empty server and account make this lookup only a probe of whether any Secret Service
    // answers; the password it may return is dropped.
    Read.Keyring = FKeyring.Lookup(std::string(), std::string());
    Read.Keyring.Password.clear();
    if (Read.Keyring.Status != TKeyringStatus::NotReachable)
      Read.Suggested = TPasswordPlace::Keyring;
    return Read;
  }
  const std::string Server = ServerOf(Settings), Account = UpToZero(Settings.User);
  // KeyringAsked stays false here, so ReadProblem reports nothing and the password stays empty.
  if (!IsKeyringName(Server) || !IsKeyringName(Account))
    return Read;
  Read.KeyringAsked = true;
  Read.Keyring = FKeyring.Lookup(Server, Account);
  // Only Ok gives a password. Locked still records the entry, but FEntryPasswordKnown stays false.
  if (Read.Keyring.Status == TKeyringStatus::Ok) {
    Settings.Password = Read.Keyring.Password;
    FEntryPasswordKnown = true;
    FEntryPassword = Read.Keyring.Password;
    Read.Keyring.Password.clear();
  }
  if (Read.Keyring.Status == TKeyringStatus::Ok || Read.Keyring.Status == TKeyringStatus::Locked) {
    Read.Place = TPasswordPlace::Keyring;
    FHasEntry = true;
    FEntryServer = Server;
    FEntryAccount = Account;
  }
  Read.Suggested = Read.Place;
  return Read;
}

TPasswordSave TSettingsPassword::Save(const std::string& FileName, const TMailSettings& Settings,
                                      TPasswordPlace Place) {
  CheckSettingsToSave(Settings);
  const std::string Server = ServerOf(Settings), Account = UpToZero(Settings.User),
                    Password = UpToZero(Settings.Password);
  // Example: an entry read while Locked leaves the password empty and unknown, so saving with the
  // same server and account and an empty password is Unchanged, and the locked keyring is not
  // written.
  const bool SameEntry = FHasEntry && FEntryServer == Server && FEntryAccount == Account;
  const bool Unchanged =
      SameEntry && (FEntryPasswordKnown ? Password == FEntryPassword : Password.empty());
  TPasswordSave Out;
  Out.Keyring = OkResult();

  if (Place == TPasswordPlace::Keyring) {
    if (!Unchanged) {
      const TKeyringResult Stored = FKeyring.Store(Server, Account, Password);
      if (Stored.Status != TKeyringStatus::Ok) {
        Out.Keyring = Stored;
        return Out;
      }
    }
    // With the password in the keyring, the file gets an empty password item.
    TMailSettings InFile = Settings;
    InFile.Password.clear();
    try {
      SaveSettings(FileName, InFile);
    } catch (...) {
      // The file keeps its settings, and the keyring the entry that goes with them.
      if (!Unchanged) {
        // An entry that is new to these settings is removed again; the same entry gets back its
        // old password when that was known.
        if (!SameEntry)
          FKeyring.Remove(Server, Account);
        else if (FEntryPasswordKnown)
          FKeyring.Store(Server, Account, FEntryPassword);
      }
      // The exception from SaveSettings reaches the caller once the keyring is back as it was.
      throw;
    }
  } else {
    SaveSettings(FileName, Settings);
  }

  // Example: settings read from the keyring and saved with Place File, or saved under a changed
  // account, leave the old entry behind, so it is removed here; the file is already written, so a
  // failed removal is only reported and Saved stays true.
  const bool OldEntryUnwanted = FHasEntry && (Place == TPasswordPlace::File || !SameEntry);
  if (OldEntryUnwanted) {
    const TKeyringResult Removed = FKeyring.Remove(FEntryServer, FEntryAccount);
    if (Removed.Status != TKeyringStatus::Ok && Removed.Status != TKeyringStatus::NotFound)
      Out.Keyring = Removed;
  }
  Out.Saved = true;
  // A locked entry left alone still holds a password nobody has seen.
  const bool StillUnknown = Place == TPasswordPlace::Keyring && Unchanged && !FEntryPasswordKnown;
  FHasEntry = Place == TPasswordPlace::Keyring;
  FEntryServer = Server;
  FEntryAccount = Account;
  FEntryPasswordKnown = !StillUnknown;
  FEntryPassword = StillUnknown ? std::string() : Password;
  return Out;
}

std::string TSettingsPassword::ReadProblem(const TPasswordRead& Read) {
  if (!Read.KeyringAsked)
    return std::string();
  switch (Read.Keyring.Status) {
  case TKeyringStatus::Ok:
  case TKeyringStatus::NotFound:
    return std::string();
  case TKeyringStatus::NotReachable:
    return "the password is kept in the desktop keyring, which cannot be reached";
  case TKeyringStatus::Locked:
    return "the password is kept in the desktop keyring, which is locked";
  case TKeyringStatus::Failed:
    break;
  }
  // Failed is the only status that reaches this point, through the break.
  return "the desktop keyring could not be asked for the password: " + Read.Keyring.Message;
}

bool LoadSettingsWithPassword(const std::string& FileName, TPasswordKeyring& Keyring,
                              TMailSettings& Settings) {
  TMailSettings Read;
  if (!LoadSettings(FileName, Read))
    return false;
  // The TPasswordRead is dropped, so a keyring that cannot be asked leaves the password empty and
  // the load still succeeds.
  TSettingsPassword(Keyring).Read(Read, true);
  Settings = std::move(Read);
  return true;
}
