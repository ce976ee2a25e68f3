#pragma once

#include "BenchTarget.h"
#include "ChildProcess.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// What a measured child reports to the benchmark: its own wall and CPU time up to the closing
// notice, the rows it showed and the first notice, or why it did not finish.
struct TTimedRun {
  double Wall = 0, Cpu = 0;
  int Rows = 0;
  std::string Notice;
  bool Finished = false;
  std::string Failure;

  // One line of numbers, then the notice and the failure on a line each.
  std::string Serialise() const {
    std::ostringstream Out;
    Out << Finished << ' ' << Wall << ' ' << Cpu << ' ' << Rows << '\n'
        << Notice << '\n'
        << Failure << '\n';
    return Out.str();
  }

  static TTimedRun Deserialise(const std::string& Text) {
    TTimedRun R;
    std::istringstream In(Text);
    In >> R.Finished >> R.Wall >> R.Cpu >> R.Rows;
    In.ignore(1);
    std::getline(In, R.Notice);
    std::getline(In, R.Failure);
    return R;
  }
};

// Runs Body (returning a TTimedRun it measured itself) in a child process bounded by Limit
// seconds, and passes its result back through a pipe.
template <class F> TTimedRun MeasureChild(F Body, double Limit) {
  int Pipe[2];
  if (pipe(Pipe) != 0)
    throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid_t Pid = fork();
  if (Pid == 0) {
    close(Pipe[0]);
    std::string Text;
    try {
      Text = Body().Serialise();
    } catch (const std::exception& E) {
      TTimedRun Failed;
      Failed.Failure = E.what();
      Text = Failed.Serialise();
    }
    if (write(Pipe[1], Text.data(), Text.size()) < 0)
      _exit(2);
    _exit(0);
  }
  close(Pipe[1]);
  std::string Out, Failure;
  bool Ok = WaitChild(Pid, Limit, Failure, Pipe[0], &Out);
  close(Pipe[0]);
  TTimedRun R = Ok ? TTimedRun::Deserialise(Out) : TTimedRun{};
  if (!Ok)
    R.Failure = Failure;
  return R;
}

// Runs a Python reference script against Target, bounded by Limit seconds; the script writes its
// own wall and CPU time to Dir/timing.
inline TTimedRun RunPython(const std::string& Script, const TBenchTarget& Target,
                           const std::string& Dir, double Limit) {
  const std::string Timing = Dir + "/timing";
  std::remove(Timing.c_str());
  pid_t Pid = Spawn({"python3", Script, "127.0.0.1", std::to_string(Target.Port), Target.User,
                     Target.Password, Timing});
  TTimedRun R;
  std::string Failure;
  if (!WaitChild(Pid, Limit, Failure)) {
    R.Failure = Failure;
    return R;
  }
  std::ifstream In(Timing);
  if (!(In >> R.Wall >> R.Cpu)) {
    R.Failure = "no timing written";
    return R;
  }
  R.Finished = true;
  return R;
}
