#pragma once

#include "settings/MailSettings.h"
#include "settings/ServerItem.h"

#include <string>

// The full path of login.inf, read and written alike: beside the executable when a login.inf
// is already there (a portable copy) or the executable runs from its build tree; otherwise, for
// an installed program, login.inf in the "veltrane" directory of the user's configuration
// directory, which is created when missing. An installed program never writes beside itself,
// even where its directory is writable.
std::string SettingsFileName();

// The choice of SettingsFileName from its inputs, creating nothing: ExeDirectory ends with "/"
// (empty when unknown); XdgConfigHome and Home are the environment's values (null when unset).
// The build tree is recognised by the CMakeCache.txt CMake keeps beside the executable. A
// configuration directory that is not an absolute path is ignored, as is an empty one.
std::string SettingsFileIn(const std::string& ExeDirectory, const char* XdgConfigHome,
                           const char* Home);

enum class TSettingsLoadStatus {
  Loaded,
  // There is no file of that name.
  Missing,
  // Something is there but cannot be read: a directory, a FIFO, no permission.
  Unreadable,
  // The content is not a settings file: too large, control characters, too few items.
  Damaged,
  // The items read, but the host item is not usable (ServerItem.h); Field says which part.
  BadHostItem,
  // The items read, and the host item is empty: no account was set up.
  NoHost,
};

struct TSettingsLoad {
  TSettingsLoadStatus Status = TSettingsLoadStatus::Loaded;
  // Empty for Loaded; otherwise short and fit to show the user, e.g. "does not exist", "the port
  // 70000 is not between 1 and 65535".
  std::string Reason;
  // Meaningful for BadHostItem only.
  TServerField Field = TServerField::Host;
};

// Reads and unscrambles the file, never raising. Settings is filled for Loaded; for NoHost and
// BadHostItem too, with an empty Host and the default protocol, security and port, so that a
// dialog can show the account name and password while the host is set again; otherwise it is
// left as it was. Since the file has no checksum, "Damaged" rests on what no version of the
// program ever wrote: random bytes are caught with high probability, not with certainty.
TSettingsLoad LoadSettingsFile(const std::string& FileName, TMailSettings& Settings);

// One line for the user on why FileName gives no usable settings, beginning with the file's
// name where that reads well; empty for Loaded.
std::string SettingsLoadMessage(const std::string& FileName, const TSettingsLoad& Load);

// LoadSettingsFile reduced to whether Settings was filled from the file with a usable host or
// none at all (Loaded or NoHost).
bool LoadSettings(const std::string& FileName, TMailSettings& Settings);

// Writes the file; raises Exception "Cannot create file %s" when it cannot be written, leaving
// an existing file whole. Settings that would not load back are not written: a host or port
// that CheckServerSettings refuses (an empty host is allowed: no account), or an account name
// or password with control characters other than tab, raise Exception "The settings were not
// saved: <reason>". Control characters in the filter text are stored as spaces, which it reads
// back as anyway.
void SaveSettings(const std::string& FileName, const TMailSettings& Settings);
// The checks of SaveSettings alone, raising the same Exception; writes nothing.
void CheckSettingsToSave(const TMailSettings& Settings);
