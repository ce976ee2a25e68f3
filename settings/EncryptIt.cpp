#include "settings/EncryptIt.h"

#include "platform/Exception.h"
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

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
    Key = NextKey(Key, C);
  }
  return Out;
}

namespace {

bool PWriteAll(int Fd, const std::string& Data) {
  size_t Done = 0;
  while (Done < Data.size()) {
    ssize_t N = pwrite(Fd, Data.data() + Done, Data.size() - Done, static_cast<off_t>(Done));
    if (N < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    Done += static_cast<size_t>(N);
  }
  return true;
}

bool ReadAll(int Fd, std::string& Data) {
  char Buffer[65536];
  for (;;) {
    ssize_t N = read(Fd, Buffer, sizeof Buffer);
    if (N < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (N == 0)
      return true;
    Data.append(Buffer, static_cast<size_t>(N));
  }
}

// Overwrites the file where it is, for a directory that takes no new file. Space for the new
// content is reserved before a byte of the old one is touched, and when the write still fails
// the old content is put back, so that the file stays whole.
bool WriteInPlace(const std::string& FileName, const std::string& Data) {
  int Fd = open(FileName.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0)
    return false;
  struct stat St;
  std::string Old;
  bool Ok = fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && ReadAll(Fd, Old);
  if (Ok && Data.size() > Old.size() &&
      posix_fallocate(Fd, 0, static_cast<off_t>(Data.size())) != 0) {
    // The old bytes are untouched; at worst the reservation is not given back.
    [[maybe_unused]] int Trimmed = ftruncate(Fd, static_cast<off_t>(Old.size()));
    Ok = false;
  }
  if (Ok && !(PWriteAll(Fd, Data) && ftruncate(Fd, static_cast<off_t>(Data.size())) == 0 &&
              fsync(Fd) == 0)) {
    if (PWriteAll(Fd, Old) && ftruncate(Fd, static_cast<off_t>(Old.size())) == 0)
      fsync(Fd);
    Ok = false;
  }
  // A file of another owner keeps its mode; its content is written all the same.
  Ok = Ok && (fchmod(Fd, S_IRUSR | S_IWUSR) == 0 || errno == EPERM);
  if (close(Fd) != 0)
    Ok = false;
  return Ok;
}

} // namespace

void EncryptToFile(const std::string& Text, const std::string& FileName, std::uint16_t StartKey) {
  const std::string Data = EncryptText(Text, StartKey);
  struct stat St;
  const bool Exists = stat(FileName.c_str(), &St) == 0;
  // A file the user made read-only is kept as it is, even where its directory would let a new
  // file take its place.
  if (Exists && (!S_ISREG(St.st_mode) || (St.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
                 access(FileName.c_str(), W_OK) != 0))
    throw Exception("Cannot create file " + FileName);
  const std::size_t Slash = FileName.rfind('/');
  const std::string Directory = Slash == std::string::npos ? "." : FileName.substr(0, Slash + 1);
  if (Exists && access(Directory.c_str(), W_OK) != 0) {
    if (!WriteInPlace(FileName, Data))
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
  Text += DecryptText(Data, StartKey);
}
