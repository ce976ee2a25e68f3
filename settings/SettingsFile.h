#pragma once

#include "settings/MailSettings.h"

#include <string>

// The full path of login.inf: the executable's directory followed by "login.inf".
std::string SettingsFileName();

// Reads and unscrambles the file; false on any failure (missing, unreadable, fewer than three
// items), never raising.
bool LoadSettings(const std::string& FileName, TMailSettings& Settings);

// Writes the file; raises Exception "Cannot create file %s" when it cannot be written, leaving
// an existing file whole.
void SaveSettings(const std::string& FileName, const TMailSettings& Settings);
