#pragma once

#include <string>
#include <vector>

// Splits at CR LF, a lone CR or a lone LF; a final line break adds no empty line. Shared by
// the message model's header lines and the process file system's listings.
std::vector<std::string> SplitLines(const std::string& Text);
