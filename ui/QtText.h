#pragma once

#include <QString>

#include <string>

// The program's texts are byte strings. For display they are read as UTF-8 when they are valid
// UTF-8 and as Latin-1 otherwise, so no byte is ever lost; texts typed by the user are stored
// as UTF-8.
QString ToQString(const std::string& Bytes);
std::string FromQString(const QString& Text);
