#pragma once

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

// A copy of a harmless program (sleep) under a given file name.
inline std::string CopySleep(const std::string& Target) {
  WriteFileBytes(Target, ReadFileBytes("/bin/sleep"));
  EXPECT_EQ(0, chmod(Target.c_str(), 0755));
  return Target;
}

// A child process running Program with Argv0 as its first argument, for as long as the test
// lets it: a child still running at the end is stopped and reaped.
class TChild {
public:
  TChild(const std::string& Program, const std::string& Argv0) {
    FPid = fork();
    if (FPid == 0) {
      const char* Argv[] = {Argv0.c_str(), "120", nullptr};
      execv(Program.c_str(), const_cast<char* const*>(Argv));
      _exit(127);
    }
    EXPECT_GT(FPid, 0);
    // The snapshot must see the program, not this test still between fork and exec.
    std::string Link = "/proc/" + std::to_string(FPid) + "/exe";
    for (int Waited = 0; Waited < 5000; Waited += 5) {
      char Target[4096];
      ssize_t Length = readlink(Link.c_str(), Target, sizeof Target - 1);
      if (Length > 0 && std::string(Target, static_cast<std::size_t>(Length)) == Program)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << Program << " did not start";
  }
  ~TChild() {
    if (FPid > 0 && !FReaped) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const { return FPid; }
  // Waits (5 s at most) for the child to end; true when SIGKILL ended it.
  bool KilledBySigkill() {
    for (int Waited = 0; Waited < 5000; Waited += 5) {
      int Status = 0;
      if (waitpid(FPid, &Status, WNOHANG) == FPid) {
        FReaped = true;
        return WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool Running() {
    int Status = 0;
    if (waitpid(FPid, &Status, WNOHANG) != FPid)
      return true;
    FReaped = true;
    return false;
  }

private:
  pid_t FPid = -1;
  bool FReaped = false;
};
