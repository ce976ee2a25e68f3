#pragma once

#include "RecordingUserInterface.h"
#include "app/Commands.h"
#include "fixtures/TempDir.h"
#include "platform/DateTime.h"
#include "platform/PollEventQueue.h"
#include "pop3/Pop3Session.h"

#include <cstdio>

// The commands on the headless queue with a recording user interface, aimed at a POP3 server
// on loopback without TLS, dates shown as YYYY-MM-DD.
struct TCommandsRig {
  TPollEventQueue Queue;
  TRecordingUserInterface UI{Queue};
  TTempDir Dir{"veltrane-app"};
  TCommands Commands{UI, Queue, Dir.File("login.inf")};

  explicit TCommandsRig(int Port, const std::string& FilterText = "") {
    TMailSettings Settings;
    Settings.Host = "127.0.0.1";
    Settings.User = "alice";
    Settings.Password = "secret";
    Settings.FilterText = FilterText;
    Settings.Port = Port;
    Commands.ApplySettings(Settings);
    Commands.SetTimeOut(5);
    Commands.FormatDate = [](double DateTime) {
      int Y, M, D;
      DecodeDate(DateTime, Y, M, D);
      char Buf[32];
      std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02d", Y, M, D);
      return std::string(Buf);
    };
  }

  void Edit(const std::function<void(TMailSettings&)>& Change) { Commands.EditSettings(Change); }

  // Every later command talks POP3 one command at a time, even to a server that offers
  // pipelining.
  void WithoutPipelining() {
    Commands.SetSessionFactory([](const TMailSettings&, TEventQueue& Queue) {
      auto Session = std::make_unique<TPop3Session>(Queue);
      Session->AllowPipelining = false;
      return std::unique_ptr<TMailboxSession>(std::move(Session));
    });
  }

  // The POP3 session of the last command.
  TPop3Session& Pop3() { return dynamic_cast<TPop3Session&>(*Commands.Session()); }

  std::vector<std::vector<std::string>> Cells() const {
    std::vector<std::vector<std::string>> Out;
    for (const auto& R : UI.Rows)
      Out.push_back(R.Cells);
    return Out;
  }
};
