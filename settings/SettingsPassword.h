#pragma once

#include "settings/MailSettings.h"
#include "settings/PasswordKeyring.h"

#include <string>

// Where the password of the settings is kept.
enum class TPasswordPlace { File, Keyring };

struct TPasswordRead {
  // Keyring when the keyring gave the password, or holds it but is locked.
  TPasswordPlace Place = TPasswordPlace::File;
  // Whether the keyring was asked, and what it said (its Password cleared: Read puts it into
  // the settings).
  bool KeyringAsked = false;
  TKeyringResult Keyring;
  // Where the password should go unless the user says otherwise: its place, for settings read
  // from the file; the keyring, for new settings, when a Secret Service answers.
  TPasswordPlace Suggested = TPasswordPlace::File;
};

struct TPasswordSave {
  // False when the keyring did not take the password: then nothing was saved, and Keyring
  // says why.
  bool Saved = false;
  // When saved: Ok, or why the keyring entry that is no longer wanted (the password moved to
  // the file, or the server or account changed) could not be removed.
  TKeyringResult Keyring;
};

// The password of the settings in login.inf, kept in one of two places: the file's password
// item, or the desktop keyring under the host item (ComposeServerItem) and the account name,
// the item then being empty. An empty item with nothing in the keyring is an empty password, as
// in the files written before the keyring was used, which read as they always did.
//
// One object follows one set of settings from reading to saving: it remembers the keyring entry
// the settings had, so that saving elsewhere removes it.
class TSettingsPassword {
public:
  explicit TSettingsPassword(TPasswordKeyring& Keyring);

  // Settings read from the file (FromFile: LoadSettingsFile said Loaded or NoHost) get their
  // password from the keyring when their item is empty; a keyring that cannot be asked leaves
  // it empty and says why. For new settings (not FromFile) the keyring is only asked whether it
  // answers, for the suggestion. A host item or account name that is not UTF-8 text was never
  // kept in the keyring, which is not asked then.
  TPasswordRead Read(TMailSettings& Settings, bool FromFile);

  // Saves Settings to FileName with the password in Place. Keyring: the password is stored
  // there first, and when the keyring does not take it nothing is saved; the file then gets an
  // empty password item. File: the file gets the password. Afterwards the entry read or saved
  // before is removed where it is no longer the settings' own. A password left as it was read
  // for the same server and account is not stored again, so that settings whose keyring is
  // locked can still be changed otherwise. Settings that SaveSettings refuses, or a file that
  // cannot be written, raise its Exception, and the keyring is left as it was before.
  TPasswordSave Save(const std::string& FileName, const TMailSettings& Settings,
                     TPasswordPlace Place);

  // Why settings read from the file cannot be used without a window: the keyring was asked and
  // could not give the password. Empty when the password is usable (found, or not kept there).
  static std::string ReadProblem(const TPasswordRead& Read);

private:
  TPasswordKeyring& FKeyring;
  // The keyring entry of the settings, read or saved last.
  bool FHasEntry = false;
  std::string FEntryServer, FEntryAccount;
  // Its password, unless the keyring was locked when it was read.
  bool FEntryPasswordKnown = false;
  std::string FEntryPassword;
};

// LoadSettings (SettingsFile.h) with the password completed from the keyring as Read does;
// a keyring that cannot be asked leaves it empty.
bool LoadSettingsWithPassword(const std::string& FileName, TPasswordKeyring& Keyring,
                              TMailSettings& Settings);
