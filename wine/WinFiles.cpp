/*
 * Carries out file lookup, deletion and time conversion on host paths, translating stat results
 * and errno into Windows records and error codes. FindFirstFileA and DeleteFileA both resolve the
 * name through WindowsFileToHost first. Times pass between timespec, the 64-bit tick count split
 * across FILETIME, and chrono seconds by way of TicksOf and FileTimeOf. A find handle carries no
 * state; it only marks the handle's type so that FindClose can check it before closing.
 */
#include "wine/WinFiles.h"

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "wine/FileInUse.h"
#include "wine/Handles.h"
#include "wine/WinePrefix.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <limits>

namespace {

// Holds nothing: FindFirstFileA describes its single match at once, so the handle exists only to
// be closed.
class TFindHandle : public THandleObject {};

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t EpochDifference = 11644473600LL;
constexpr std::int64_t TicksPerSecond = 10000000LL;

std::uint64_t TicksOf(const FILETIME& Time) {
  return (static_cast<std::uint64_t>(Time.dwHighDateTime) << 32) | Time.dwLowDateTime;
}

FILETIME FileTimeOf(std::uint64_t Ticks) {
  return FILETIME{static_cast<DWORD>(Ticks), static_cast<DWORD>(Ticks >> 32)};
}

// A host time as a file time, held to the range a file time can express.
FILETIME FileTimeFromHost(const timespec& Time) {
  // The largest second count whose ticks, after EpochDifference is added, still fit in 64 bits;
  // the extra -1 leaves room for the sub-second ticks added below.
  constexpr std::int64_t MaxSeconds =
      static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / TicksPerSecond) -
      EpochDifference - 1;
  std::int64_t Seconds = Time.tv_sec;
  // Times before 1601 clamp to 0 ticks; for example, tv_sec 0 gives 11644473600 * 10^7 =
  // 116444736000000000 ticks.
  if (Seconds < -EpochDifference)
    return FileTimeOf(0);
  if (Seconds > MaxSeconds)
    Seconds = MaxSeconds;
  std::uint64_t Ticks = static_cast<std::uint64_t>(Seconds + EpochDifference) * TicksPerSecond +
                        static_cast<std::uint64_t>(Time.tv_nsec / 100);
  return FileTimeOf(Ticks);
}

// Any errno not listed, such as EACCES or EIO, reports ERROR_ACCESS_DENIED.
DWORD ErrorOf(int Errno) {
  switch (Errno) {
  case ENOENT:
  case ENAMETOOLONG:
    return ERROR_FILE_NOT_FOUND;
  case ENOTDIR:
  case ELOOP:
    return ERROR_PATH_NOT_FOUND;
  default:
    return ERROR_ACCESS_DENIED;
  }
}

} // namespace

HANDLE FindFirstFileA(const std::string& FileName, WIN32_FIND_DATAA* Data) {
  std::string Path = WindowsFileToHost(FileName);
  struct stat Info;
  if (stat(Path.c_str(), &Info) != 0) {
    int Error = errno;
    // ENOENT from stat followed by a successful lstat means a dangling link, which is then
    // described by the link itself; every other failure reports stat's errno.
    if (Error != ENOENT || lstat(Path.c_str(), &Info) != 0) {
      SetLastError(ErrorOf(Error));
      return INVALID_HANDLE_VALUE;
    }
  }
  std::memset(Data, 0, sizeof *Data);
  Data->dwFileAttributes =
      S_ISDIR(Info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // No write bit for owner, group or others (mask 0222) marks the entry read-only.
  if ((Info.st_mode & 0222) == 0)
    Data->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  // The host's last status-change time serves as the creation time.
  Data->ftCreationTime = FileTimeFromHost(Info.st_ctim);
  Data->ftLastAccessTime = FileTimeFromHost(Info.st_atim);
  Data->ftLastWriteTime = FileTimeFromHost(Info.st_mtim);
  std::uint64_t Size = static_cast<std::uint64_t>(Info.st_size);
  Data->nFileSizeHigh = static_cast<DWORD>(Size >> 32);
  Data->nFileSizeLow = static_cast<DWORD>(Size);
  // Cut to 259 bytes so that the copy with its NUL fits in cFileName.
  std::string Name = BaseName(Path).substr(0, MAX_PATH - 1);
  std::memcpy(Data->cFileName, Name.c_str(), Name.size() + 1);
  return NewHandle(std::make_unique<TFindHandle>());
}

BOOL FindClose(HANDLE FindFile) {
  if (HandleObjectAs<TFindHandle>(FindFile) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(FindFile);
}

BOOL FileTimeToLocalFileTime(const FILETIME* FileTime, FILETIME* LocalFileTime) {
  std::uint64_t Ticks = TicksOf(*FileTime);
  // Sub-second ticks are dropped for the offset lookup but kept in the result.
  std::chrono::sys_seconds Moment{
      std::chrono::seconds{static_cast<std::int64_t>(Ticks / TicksPerSecond) - EpochDifference}};
  std::optional<std::chrono::seconds> LocalOffset = LocalOffsetAt(Moment);
  if (!LocalOffset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t Offset = static_cast<std::int64_t>(LocalOffset->count()) * TicksPerSecond;
  // Refuses an offset that would take the tick count below 0 or past 2^64 - 1 instead of letting
  // it wrap.
  if ((Offset < 0 && Ticks < static_cast<std::uint64_t>(-Offset)) ||
      (Offset > 0 &&
       Ticks > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(Offset))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *LocalFileTime = FileTimeOf(Ticks + static_cast<std::uint64_t>(Offset));
  return TRUE;
}

BOOL FileTimeToDosDateTime(const FILETIME* FileTime, WORD* FatDate, WORD* FatTime) {
  // DOS time keeps seconds in steps of two: 59 seconds packs as 29, read back as 58.
  time_t Seconds = static_cast<time_t>(TicksOf(*FileTime) / TicksPerSecond) - EpochDifference;
  tm Parts;
  // The year goes into 7 bits as an offset from 1980 (0 to 127, hence 2107), the month 1 to 12
  // into bits 5 to 8, and the day into bits 0 to 4.
  if (gmtime_r(&Seconds, &Parts) == nullptr || Parts.tm_year + 1900 < 1980 ||
      Parts.tm_year + 1900 > 2107) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *FatDate = static_cast<WORD>(((Parts.tm_year + 1900 - 1980) << 9) | ((Parts.tm_mon + 1) << 5) |
                               Parts.tm_mday);
  *FatTime = static_cast<WORD>((Parts.tm_hour << 11) | (Parts.tm_min << 5) | (Parts.tm_sec / 2));
  return TRUE;
}

BOOL DeleteFileA(const std::string& FileName) {
  std::string Path = WindowsFileToHost(FileName);
  struct stat Info;
  if (lstat(Path.c_str(), &Info) != 0) {
    SetLastError(ErrorOf(errno));
    return FALSE;
  }
  // A symbolic link's own mode bits are not checked; only a non-link without any write bit counts
  // as read-only.
  if (S_ISDIR(Info.st_mode) || (!S_ISLNK(Info.st_mode) && (Info.st_mode & 0222) == 0)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Unlike Windows, Linux removes a file that a process runs or maps; the worm would keep
  // running from a file no longer in sight.
  if (S_ISREG(Info.st_mode) && FileInUse(Path)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // unlink removes the link itself, since lstat above never followed it.
  if (unlink(Path.c_str()) != 0) {
    SetLastError(ErrorOf(errno));
    return FALSE;
  }
  return TRUE;
}
