#pragma once

#include "BenchClock.h"
#include "QuietUserInterface.h"
#include "TimedRun.h"

#include <string>

// A headless run's window whose clocks start when it is made; the first notice (the closing one:
// it comes once the removal was committed and the session ended) stops them.
class TTimedUserInterface : public TQuietUserInterface {
public:
  TTimedUserInterface(TEventQueue& Queue, TTimedRun& Result)
      : TQuietUserInterface(Queue), FResult(Result), FStartWall(Now()), FStartCpu(CpuSeconds()) {}
  void ShowNotice(const std::string& Text) override {
    if (FResult.Finished)
      return;
    FResult.Wall = Now() - FStartWall;
    FResult.Cpu = CpuSeconds() - FStartCpu;
    FResult.Notice = Text;
    FResult.Rows = RowCount();
    FResult.Finished = true;
  }

private:
  TTimedRun& FResult;
  double FStartWall, FStartCpu;
};
