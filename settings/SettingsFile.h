#pragma once

#include "settings/MailSettings.h"

#include <string>

// The full path of login.inf, read and written alike: beside the executable when a login.inf
// is there or that directory is writable (a portable copy, the build tree); otherwise, for an
// installed program, login.inf in the "veltrane" directory of the user's configuration
// directory, which is created when missing.
std::string SettingsFileName();

// The choice of SettingsFileName from its inputs, creating nothing: ExeDirectory ends with "/";
// XdgConfigHome and Home are the environment's values (null when unset). A configuration
// directory that is not an absolute path is ignored, as is an empty one.
std::string SettingsFileIn(const std::string& ExeDirectory, const char* XdgConfigHome,
                           const char* Home);

// Reads and unscrambles the file; false on any failure (missing, unreadable, fewer than three
// items), never raising.
bool LoadSettings(const std::string& FileName, TMailSettings& Settings);

// Writes the file; raises Exception "Cannot create file %s" when it cannot be written, leaving
// an existing file whole.
void SaveSettings(const std::string& FileName, const TMailSettings& Settings);
