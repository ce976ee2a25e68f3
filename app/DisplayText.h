#pragma once

#include <cstddef>
#include <string>

// Header fields can be megabytes long; the window shows at most MaxDisplayText bytes of one,
// cut at a character boundary and followed by "...". Recognition always uses the full value.
inline constexpr std::size_t MaxDisplayText = 300;

std::string DisplayText(const std::string& Text);
