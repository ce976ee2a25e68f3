#include "settings/EncryptIt.h"

#include "platform/Exception.h"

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

bool WriteAll(int Fd, const std::string& Data) {
  size_t Done = 0;
  while (Done < Data.size()) {
    ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    Done += static_cast<size_t>(N);
  }
  return true;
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

void EncryptToFile(const std::string& Text, const std::string& FileName, std::uint16_t StartKey) {
  const std::string Data = EncryptText(Text, StartKey);
  std::string Temp = FileName + ".XXXXXX";
  // mkstemp creates the file with mode 0600.
  int Fd = mkstemp(Temp.data());
  if (Fd < 0)
    throw Exception("Cannot create file " + FileName);
  bool Ok = fchmod(Fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(Fd, Data) && fsync(Fd) == 0;
  if (close(Fd) != 0)
    Ok = false;
  if (!Ok || rename(Temp.c_str(), FileName.c_str()) != 0) {
    unlink(Temp.c_str());
    throw Exception("Cannot create file " + FileName);
  }
}

void DecryptFromFile(const std::string& FileName, std::string& Text, std::uint16_t StartKey) {
  // Non-blocking open so that a FIFO in the file's place cannot hang the program; only a
  // regular file is read.
  int Fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0)
    throw Exception("Cannot open file " + FileName);
  struct stat St;
  if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
    close(Fd);
    throw Exception("Cannot open file " + FileName);
  }
  std::string Data;
  char Buffer[65536];
  for (;;) {
    ssize_t N = read(Fd, Buffer, sizeof Buffer);
    if (N < 0) {
      if (errno == EINTR)
        continue;
      close(Fd);
      throw Exception("Cannot open file " + FileName);
    }
    if (N == 0)
      break;
    Data.append(Buffer, static_cast<size_t>(N));
  }
  close(Fd);
  Text += DecryptText(Data, StartKey);
}
