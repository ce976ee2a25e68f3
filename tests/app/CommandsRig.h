#pragma once

#include "RecordingUserInterface.h"
#include "app/Commands.h"
#include "fixtures/TempDir.h"
#include "platform/DateTime.h"
#include "platform/PollEventQueue.h"

#include <cstdio>

// The main window's logic on the headless queue with a recording user interface, aimed at a
// server on loopback, dates shown as YYYY-MM-DD.
struct TCommandsRig {
  TPollEventQueue Queue;
  TRecordingUserInterface UI{Queue};
  TTempDir Dir{"veltrane-app"};
  TCommands Commands{UI, Queue, Dir.File("login.inf")};

  explicit TCommandsRig(int Port, const std::string& FilterText = "") {
    Commands.FHost = "127.0.0.1";
    Commands.FUser = "alice";
    Commands.FPassword = "secret";
    Commands.FFilterText = FilterText;
    Commands.Pop3Session.Port = Port;
    Commands.Pop3Session.SetTimeOut(5);
    Commands.FormatDate = [](double DateTime) {
      int Y, M, D;
      DecodeDate(DateTime, Y, M, D);
      char Buf[32];
      std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02d", Y, M, D);
      return std::string(Buf);
    };
  }

  std::vector<std::vector<std::string>> Cells() const {
    std::vector<std::vector<std::string>> Out;
    for (const auto& R : UI.Rows)
      Out.push_back(R.Cells);
    return Out;
  }
};
