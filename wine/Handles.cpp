/*
 * Keeps one process-wide table from handle values to the objects it owns, guarded by a single
 * mutex, while the last error is kept per thread.
 */
#include "wine/Handles.h"

#include <map>
#include <mutex>

namespace {

thread_local DWORD LastError = ERROR_SUCCESS;

std::mutex TableLock;
std::map<HANDLE, std::unique_ptr<THandleObject>>& Table() {
  static std::map<HANDLE, std::unique_ptr<THandleObject>> Objects;
  return Objects;
}
HANDLE LastHandle = 0;

} // namespace

DWORD GetLastError() {
  return LastError;
}
void SetLastError(DWORD Code) {
  LastError = Code;
}

HANDLE NewHandle(std::unique_ptr<THandleObject> Object) {
  // Past INTPTR_MAX >> 1 the counter wraps back to 4, and values still in the table are skipped,
  // so a live value is never handed out twice.
  std::lock_guard<std::mutex> Guard(TableLock);
  // Handle values are multiples of 4, as the system hands them out.
  do
    LastHandle = LastHandle >= (INTPTR_MAX >> 1) ? 4 : LastHandle + 4;
  while (Table().count(LastHandle) != 0);
  Table()[LastHandle] = std::move(Object);
  return LastHandle;
}

THandleObject* HandleObject(HANDLE Handle) {
  std::lock_guard<std::mutex> Guard(TableLock);
  auto It = Table().find(Handle);
  // The pointer stays valid only until the handle is closed; the lock covers the lookup, not the
  // object.
  return It == Table().end() ? nullptr : It->second.get();
}

BOOL CloseHandle(HANDLE Handle) {
  std::unique_ptr<THandleObject> Closed;
  {
    std::lock_guard<std::mutex> Guard(TableLock);
    auto It = Table().find(Handle);
    if (It == Table().end()) {
      LastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    // Moving the object out lets it be destroyed after the lock is released, when Closed leaves
    // scope.
    Closed = std::move(It->second);
    Table().erase(It);
  }
  return TRUE;
}
