#pragma once

#include "BenchClock.h"
#include "ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// A helper process (the delaying proxy, a scripted server) that prints its port first and is
// stopped by its pid when this goes. What names it in the error when no port comes.
class THelperProcess {
public:
  THelperProcess(std::vector<std::string> Args, const std::string& What) {
    int Pipe[2];
    if (pipe(Pipe) != 0)
      throw std::runtime_error("pipe failed");
    FPid = Spawn(std::move(Args), Pipe[1]);
    close(Pipe[1]);
    std::string Line;
    double End = Now() + 60;
    while (Line.find('\n') == std::string::npos && Now() < End) {
      pollfd P{Pipe[0], POLLIN, 0};
      if (poll(&P, 1, 100) <= 0)
        continue;
      char C;
      if (read(Pipe[0], &C, 1) != 1)
        break;
      Line += C;
    }
    close(Pipe[0]);
    FPort = std::atoi(Line.c_str());
    if (FPort <= 0)
      throw std::runtime_error(What + " did not report its port");
  }
  ~THelperProcess() {
    kill(FPid, SIGTERM);
    int Status;
    waitpid(FPid, &Status, 0);
  }
  THelperProcess(const THelperProcess&) = delete;
  THelperProcess& operator=(const THelperProcess&) = delete;
  int Port() const { return FPort; }

  // The last non-empty line of a file a helper wrote (the proxy's record of a connection).
  static std::string LastLine(const std::string& Path) {
    std::ifstream In(Path);
    std::string Line, Last;
    while (std::getline(In, Line))
      if (!Line.empty())
        Last = Line;
    return Last;
  }

private:
  pid_t FPid = -1;
  int FPort = 0;
};
