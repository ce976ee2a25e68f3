/*
 * Implements process handles over Linux pidfds. OpenProcess pins the process with pidfd_open where
 * the kernel offers it and registers a TProcessHandle in the handle table; TerminateProcess looks
 * that object up and kills through it.
 */
#include "wine/Processes.h"

#include "wine/Handles.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int ExitWaitMs = 1000;

class TProcessHandle : public THandleObject {
public:
  // PidFd is -1 when the kernel lacks pidfd_open, and the handle then signals by pid only. The
  // object owns the descriptor, which is why copying is deleted.
  TProcessHandle(pid_t Pid, int PidFd) : FPid(Pid), FPidFd(PidFd) {}
  ~TProcessHandle() override {
    if (FPidFd >= 0)
      close(FPidFd);
  }
  TProcessHandle(const TProcessHandle&) = delete;
  TProcessHandle& operator=(const TProcessHandle&) = delete;

  int Kill() const {
    if (FPidFd < 0)
      return kill(FPid, SIGKILL);
    int Result = static_cast<int>(syscall(SYS_pidfd_send_signal, FPidFd, SIGKILL, nullptr, 0));
    // The signal is delivered at once but the process takes a moment to end; until it has,
    // its files still count as in use.
    if (Result == 0) {
      pollfd Entry{FPidFd, POLLIN, 0};
      // An interrupted poll restarts with the full second.
      while (poll(&Entry, 1, ExitWaitMs) < 0 && errno == EINTR) {
      }
    }
    return Result;
  }

private:
  pid_t FPid;
  int FPidFd;
};

DWORD ErrorOf(int Errno) {
  // ESRCH, meaning no such process, maps to an invalid parameter; every other errno counts as
  // access denied.
  return Errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED;
}

} // namespace

HANDLE OpenProcess(DWORD, BOOL, DWORD ProcessID) {
  pid_t Pid = static_cast<pid_t>(ProcessID);
  if (Pid <= 1 || Pid == getpid()) {
    SetLastError(Pid <= 0 ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return 0;
  }
  int PidFd = static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
  if (PidFd < 0) {
    if (errno != ENOSYS) {
      SetLastError(ErrorOf(errno));
      return 0;
    }
    // Without pidfds only a missing process is refused; a process that exists but may not be
    // signalled is still opened.
    if (kill(Pid, 0) != 0 && errno == ESRCH) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  return NewHandle(std::make_unique<TProcessHandle>(Pid, PidFd));
}

BOOL TerminateProcess(HANDLE Process, UINT) {
  auto* Target = HandleObjectAs<TProcessHandle>(Process);
  if (Target == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (Target->Kill() != 0) {
    SetLastError(ErrorOf(errno));
    return FALSE;
  }
  return TRUE;
}
