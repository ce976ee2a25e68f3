/*
 * Reads the path behind /proc/self/exe and cuts it after its last slash to get the directory.
 */
#include "platform/ExecutablePath.h"

#include <unistd.h>

#include <vector>

std::string ExecutablePath() {
  std::vector<char> Buffer(256);
  for (;;) {
    ssize_t Length = readlink("/proc/self/exe", Buffer.data(), Buffer.size());
    if (Length < 0)
      return std::string();
    // readlink truncates without saying so, so a result that fills the buffer may be cut. The
    // buffer then doubles, from 256 up to 65536, and the read is tried again.
    if (static_cast<size_t>(Length) < Buffer.size())
      return std::string(Buffer.data(), static_cast<size_t>(Length));
    if (Buffer.size() >= 65536)
      return std::string();
    Buffer.resize(Buffer.size() * 2);
  }
}

std::string ExecutableDirectory() {
  std::string Path = ExecutablePath();
  size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos)
    return std::string();
  return Path.substr(0, Slash + 1);
}
