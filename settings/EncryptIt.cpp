/*
 * Scrambles and unscrambles text with a 16-bit running key, and moves the result to and from
 * files. Each byte is XORed with the key's high byte, and the key then advances from the scrambled
 * byte. EncryptText and DecryptText therefore stay in step only when both start from the same key
 * and see the same bytes in the same order.
 */
#include "settings/EncryptIt.h"

#include "platform/Exception.h"
#include "platform/Files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Advances the key from the scrambled byte: add it, multiply, then add, with each step wrapping
// modulo 65536 through the 16-bit casts.
std::uint16_t NextKey(std::uint16_t Key, unsigned char C) {
  std::uint16_t Sum = static_cast<std::uint16_t>(Key + C);
  std::uint16_t Product = static_cast<std::uint16_t>(Sum * 38421u);
  return static_cast<std::uint16_t>(Product + 1861u);
}

} // namespace

std::string EncryptText(const std::string& Text, std::uint16_t StartKey) {
  std::string Out;
  Out.reserve(Text.size());
  std::uint16_t Key = StartKey;
  for (char Ch : Text) {
    // Only the key's high byte masks the text: for example, key 0x1234 XORs the byte with 0x12.
    unsigned char C = static_cast<unsigned char>(Ch) ^ static_cast<unsigned char>(Key >> 8);
    Key = NextKey(Key, C);
    Out.push_back(static_cast<char>(C));
  }
  return Out;
}

std::string DecryptText(const std::string& Data, std::uint16_t StartKey) {
  std::string Out;
  Out.reserve(Data.size());
  std::uint16_t Key = StartKey;
  for (char Ch : Data) {
    unsigned char C = static_cast<unsigned char>(Ch);
    Out.push_back(static_cast<char>(C ^ static_cast<unsigned char>(Key >> 8)));
    // The key advances from the byte as read, before unscrambling. That is the same scrambled byte
    // EncryptText fed to NextKey.
    Key = NextKey(Key, C);
  }
  return Out;
}

void EncryptToFile(const std::string& Text, const std::string& FileName, std::uint16_t StartKey) {
  const std::string Data = EncryptText(Text, StartKey);
  struct stat St;
  const bool Exists = stat(FileName.c_str(), &St) == 0;
  // A file the user made read-only is kept as it is, even where its directory would let a new
  // file take its place.
  if (Exists && (!S_ISREG(St.st_mode) || (St.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
                 access(FileName.c_str(), W_OK) != 0))
    throw Exception("Cannot create file " + FileName);
  // The directory keeps its final slash: "/etc/x" gives "/etc/" and "/x" gives "/". A name without
  // a slash means the current directory.
  const std::size_t Slash = FileName.rfind('/');
  const std::string Directory = Slash == std::string::npos ? "." : FileName.substr(0, Slash + 1);
  if (Exists && access(Directory.c_str(), W_OK) != 0) {
    if (!OverwriteFileInPlace(FileName, Data, TReplaceMode::OwnerOnly))
      throw Exception("Cannot create file " + FileName);
    return;
  }
  if (!ReplaceFileAtomically(FileName, Data, TReplaceMode::OwnerOnly))
    throw Exception("Cannot create file " + FileName);
}

void DecryptFromFile(const std::string& FileName, std::string& Text, std::uint16_t StartKey) {
  std::string Data;
  if (!ReadWholeFile(FileName, Data))
    throw Exception("Cannot open file " + FileName);
  // Appends, so whatever Text held before stays in front of the unscrambled content.
  Text += DecryptText(Data, StartKey);
}
