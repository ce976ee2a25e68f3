#pragma once

#include <string>

// The running executable's full path, read from /proc/self/exe; empty when it cannot be read.
std::string ExecutablePath();

// The directory part of ExecutablePath() including its trailing "/"; empty when unknown.
std::string ExecutableDirectory();
