#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Writes all of Bytes from the start of the file.
bool WriteAllAt(int Fd, std::string_view Bytes) {
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    ssize_t Put = pwrite(Fd, Bytes.data() + Done, Bytes.size() - Done, static_cast<off_t>(Done));
    if (Put < 0 && errno == EINTR)
      continue;
    if (Put <= 0)
      return false;
    Done += static_cast<std::size_t>(Put);
  }
  return true;
}

// Reads from the current position to the end.
bool ReadAll(int Fd, std::string& Bytes) {
  char Buffer[65536];
  for (;;) {
    ssize_t Got = read(Fd, Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got < 0)
      return false;
    if (Got == 0)
      return true;
    Bytes.append(Buffer, static_cast<std::size_t>(Got));
  }
}

// The file a path finally names, links followed; the path itself when it does not exist yet.
std::string LinkTarget(const std::string& Path) {
  std::string Target = Path;
  if (char* Resolved = realpath(Path.c_str(), nullptr)) {
    Target = Resolved;
    free(Resolved);
  }
  return Target;
}

} // namespace

bool ReadWholeFile(const std::string& Path, std::string& Bytes) {
  Bytes.clear();
  // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0)
    return false;
  struct stat Info;
  bool Ok = fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode) && ReadAll(Fd, Bytes);
  close(Fd);
  if (!Ok)
    Bytes.clear();
  return Ok;
}

bool ReplaceFileAtomically(const std::string& Path, std::string_view Bytes, TReplaceMode Mode) {
  const bool Keep = Mode == TReplaceMode::KeepExisting;
  const std::string Target = Keep ? LinkTarget(Path) : Path;
  struct stat Info;
  const bool Existed = (Keep ? stat(Target.c_str(), &Info) : lstat(Target.c_str(), &Info)) == 0;
  if (Existed && !S_ISREG(Info.st_mode) && !S_ISLNK(Info.st_mode))
    return false;

  std::string Temporary = Target + ".XXXXXX";
  int Fd = mkostemp(Temporary.data(), O_CLOEXEC);
  if (Fd < 0)
    return false;
  bool Ok = true;
  if (Keep && Existed) {
    if (fchown(Fd, Info.st_uid, Info.st_gid) != 0) {
      // Another owner cannot be given by an ordinary user; the file is then the user's own.
    }
    Ok = fchmod(Fd, Info.st_mode & 07777) == 0;
  } else {
    Ok = fchmod(Fd, S_IRUSR | S_IWUSR) == 0;
  }
  Ok = Ok && WriteAllAt(Fd, Bytes) && fsync(Fd) == 0;
  Ok = close(Fd) == 0 && Ok;
  Ok = Ok && rename(Temporary.c_str(), Target.c_str()) == 0;
  if (!Ok)
    unlink(Temporary.c_str());
  return Ok;
}

bool OverwriteFileInPlace(const std::string& Path, std::string_view Bytes, TReplaceMode Mode) {
  int Fd = open(Path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0)
    return false;
  struct stat Info;
  std::string Old;
  bool Ok = fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode) && ReadAll(Fd, Old);
  if (Ok && Bytes.size() > Old.size() &&
      posix_fallocate(Fd, 0, static_cast<off_t>(Bytes.size())) != 0) {
    // The old bytes are untouched; at worst the reservation is not given back.
    [[maybe_unused]] int Trimmed = ftruncate(Fd, static_cast<off_t>(Old.size()));
    Ok = false;
  }
  if (Ok && !(WriteAllAt(Fd, Bytes) && ftruncate(Fd, static_cast<off_t>(Bytes.size())) == 0 &&
              fsync(Fd) == 0)) {
    if (WriteAllAt(Fd, Old) && ftruncate(Fd, static_cast<off_t>(Old.size())) == 0)
      fsync(Fd);
    Ok = false;
  }
  if (Ok && Mode == TReplaceMode::OwnerOnly)
    Ok = fchmod(Fd, S_IRUSR | S_IWUSR) == 0 || errno == EPERM;
  if (close(Fd) != 0)
    Ok = false;
  return Ok;
}

std::string BaseName(const std::string& Path) {
  auto Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}
