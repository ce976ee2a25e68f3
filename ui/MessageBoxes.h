#pragma once

#include <QString>

#include <functional>
#include <string>

// The application title that captions every message box: the executable's file name up to its
// first dot, its first letter in upper case and every letter after it in lower case
// ("veltrane" and "VELTRANE.exe" -> "Veltrane").
QString ApplicationTitle();
QString ApplicationTitleFromPath(const QString& FilePath);

// The error text as the default error box shows it: a full stop is added when the last
// character sorts after ".".
std::string ErrorBoxText(const std::string& Message);

// The default error box: modal, the error icon, one OK button, the application title.
void ShowErrorBox(const std::string& Message);

// The plain notice: modal, no icon, one OK button, the application title.
void ShowNoticeBox(const std::string& Text);

// Runs a command handler and shows whatever leaves it in the default error box, so that no
// exception crosses a Qt event handler.
void CallGuarded(const std::function<void()>& Handler);
