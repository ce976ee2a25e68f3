#pragma once

#include "BenchClock.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// Replaces this process with Args[0] from the PATH, Args as its arguments; exits with 127 where
// that fails. Never returns: the int lets a child's body end with it.
inline int Exec(std::vector<std::string> Args) {
  std::vector<char*> Argv;
  for (auto& A : Args)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  execvp(Argv[0], Argv.data());
  _exit(127);
}

// Starts Args[0] in a child process, its standard output on StdoutFd when one is given.
inline pid_t Spawn(std::vector<std::string> Args, int StdoutFd = -1) {
  std::fflush(nullptr);
  pid_t Pid = fork();
  if (Pid == 0) {
    if (StdoutFd >= 0)
      dup2(StdoutFd, 1);
    Exec(std::move(Args));
  }
  return Pid;
}

// Waits for a child for at most Limit seconds, reading Fd into Out meanwhile; kills it past that.
// True when it exited with 0.
inline bool WaitChild(pid_t Pid, double Limit, std::string& Failure, int Fd = -1,
                      std::string* Out = nullptr) {
  double End = Now() + Limit;
  for (;;) {
    if (Fd >= 0) {
      pollfd P{Fd, POLLIN, 0};
      if (poll(&P, 1, 50) > 0) {
        char Buffer[4096];
        ssize_t N = read(Fd, Buffer, sizeof Buffer);
        if (N > 0)
          Out->append(Buffer, static_cast<std::size_t>(N));
        else
          Fd = -1;
      }
    } else {
      usleep(20000);
    }
    int Status = 0;
    pid_t Done = waitpid(Pid, &Status, WNOHANG);
    if (Done == Pid) {
      if (Fd >= 0) {
        char Buffer[4096];
        ssize_t N;
        while ((N = read(Fd, Buffer, sizeof Buffer)) > 0)
          Out->append(Buffer, static_cast<std::size_t>(N));
      }
      if (WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
        return true;
      Failure = "exited with status " + std::to_string(Status);
      return false;
    }
    if (Now() > End) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      char Text[64];
      std::snprintf(Text, sizeof Text, "did not finish within %.0f s", Limit);
      Failure = Text;
      return false;
    }
  }
}
