#pragma once

#include <cstdint>
#include <string>

// The byte-by-byte scrambling of login.inf with a 16-bit running key.

// The key start value every caller passes.
constexpr std::uint16_t SettingsKeyStart = 7319;

std::string EncryptText(const std::string& Text, std::uint16_t StartKey);
std::string DecryptText(const std::string& Data, std::uint16_t StartKey);

// Scrambles Text and makes it the whole content of FileName, readable by its owner only. The
// file is replaced in one step (a temporary file beside it renamed over it); where the
// directory takes no new file, an existing writable file is overwritten in place instead. A
// file without write permission is never replaced, and every failure leaves an existing file
// whole. Raises Exception "Cannot create file <FileName>".
void EncryptToFile(const std::string& Text, const std::string& FileName, std::uint16_t StartKey);

// Reads the whole of FileName, unscrambles it and appends the result to Text. Raises Exception
// "Cannot open file <FileName>" when the file cannot be opened or read.
void DecryptFromFile(const std::string& FileName, std::string& Text, std::uint16_t StartKey);
