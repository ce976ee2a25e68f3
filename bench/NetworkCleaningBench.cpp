// The cleaning run as users run it: the real window, clicked, timed from the click on "Delete
// Tarvo.F emails from Server" to the closing notice; beside it the headless run and two Python
// references (one command at a time, and everything pipelined), over links with a fixed one-way
// delay made by a user-space proxy, against generated Maildirs on a real Dovecot and a scripted
// server that lists a mailbox too large to generate.
//
// Every run is a child process measured by itself from the start of its work to the closing
// notice, which comes once QUIT was confirmed (the Python scripts: to QUIT's reply), so that
// window start-up and interpreter start-up are left out. Each Dovecot row must delete exactly the
// worm mails. Every child is bounded by --limit seconds.
//
//   bench_NetworkCleaningBench [--messages N] [--slow-messages N] [--list-messages N]
//       [--delays 10,25] [--limit S] [--rounds R] [--no-window] [--only TEXT]
//       [--bench-dir bench] [--xvfb-pid PID]

#include "BenchClock.h"
#include "BenchOptions.h"
#include "BenchTarget.h"
#include "HelperProcess.h"
#include "SnapshotMailbox.h"
#include "TimedRun.h"
#include "TimedUserInterface.h"
#include "app/Commands.h"
#include "fixtures/Dovecot.h"
#include "fixtures/TempDir.h"
#include "platform/PollEventQueue.h"
#include "settings/SettingsFile.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// CPU seconds a process has used so far, from /proc; negative when it cannot be read.
double ProcessCpu(pid_t Pid) {
  // An unreadable or missing stat file gives empty text, which finds no ')' and so returns -1.
  std::ifstream In("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or ')', so parsing resumes
  // only after the last ')'.
  std::size_t Close = Text.rfind(')');
  if (Close == std::string::npos)
    return -1;
  // Close + 2 skips the ')' and the space after it, so the first token read is the state, numbered
  // 3 to match the field numbers below.
  std::istringstream Fields(Text.substr(Close + 2));
  std::string Field;
  double Ticks = 0;
  // After the command name: state is field 3; utime and stime are fields 14 and 15.
  for (int N = 3; N <= 15 && Fields >> Field; ++N)
    if (N >= 14)
      Ticks += std::stod(Field);
  // Converts clock ticks to seconds: for example utime 150 plus stime 50 at 100 ticks per second
  // gives 2.0 s.
  return Ticks / sysconf(_SC_CLK_TCK);
}

// Stops the clock when the first message box shows, and answers it.
class TNoticeWatch : public QObject {
public:
  // Holds both by reference, so the watch must not outlive the window or the result it fills.
  TNoticeWatch(TMainWindow& Window, TTimedRun& Result) : FWindow(Window), FResult(Result) {}
  // The caller sets these just before the click; the filter subtracts them when the notice shows.
  double StartWall = 0, StartCpu = 0;

protected:
  // Installed on the application, so it sees events for every object; only a Show event of a
  // QMessageBox counts.
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    auto* Box = qobject_cast<QMessageBox*>(Watched);
    if (Box != nullptr && Event->type() == QEvent::Show) {
      // Only the first notice stops the clock; any later box is just answered.
      if (!FResult.Finished) {
        FResult.Wall = Now() - StartWall;
        FResult.Cpu = CpuSeconds() - StartCpu;
        FResult.Notice = Box->text().toStdString();
        FResult.Rows = FWindow.RowCount();
        FResult.Finished = true;
      }
      // Accepting is deferred to the event loop so the box finishes showing first; with Box as the
      // context, the call is dropped if the box is destroyed before it runs.
      QTimer::singleShot(0, Box, [Box] { Box->accept(); });
    }
    // Returning false lets every event, the Show included, reach its target unchanged.
    return false;
  }

private:
  TMainWindow& FWindow;
  TTimedRun& FResult;
};

// The whole application and window are built inside the measured child, but timing starts only
// once the window is exposed.
TTimedRun RunWindow(const TBenchTarget& Target, const std::string& Dir) {
  TTimedRun Result;
  // QApplication keeps references to argc and argv, so both must stay alive as long as App does.
  int Argc = 1;
  char Name[] = "bench_NetworkCleaningBench";
  char* Argv[] = {Name, nullptr};
  QApplication App(Argc, Argv);
  const std::string Settings = Dir + "/login.inf";
  SaveSettings(Settings, {"127.0.0.1", Target.User, Target.Password, ""});
  TMainWindow Window(Settings);
  // The port reaches the window's commands separately, after the saved settings are loaded.
  Window.Commands().EditSettings([&](TMailSettings& S) { S.Port = Target.Port; });
  Window.Commands().SetTimeOut(60);
  Window.show();
  // On failure Result is returned without Finished being set here, so the row prints as failed.
  if (!QTest::qWaitForWindowExposed(&Window)) {
    Result.Failure = "the window was not exposed";
    return Result;
  }
  TNoticeWatch Watch(Window, Result);
  // Installed only after exposure, so no box shown during start-up can stop the clock.
  App.installEventFilter(&Watch);
  Watch.StartWall = Now();
  Watch.StartCpu = CpuSeconds();
  // The run and its notice must complete while this click is processed: no event loop runs after
  // it, so a notice that came later would leave Result unfinished.
  QTest::mouseClick(Window.CleanButton, Qt::LeftButton);
  // Removed before Watch goes out of scope, so the application keeps no pointer to it.
  App.removeEventFilter(&Watch);
  return Result;
}

// Timings and the notice reach Result only through UI, which was given Result.
TTimedRun RunHeadless(const TBenchTarget& Target, const std::string& Dir) {
  TTimedRun Result;
  TPollEventQueue Queue;
  TTimedUserInterface UI(Queue, Result);
  TCommands Commands(UI, Queue, Dir + "/none/login.inf");
  Commands.EditSettings([&](TMailSettings& S) { S.Host = "127.0.0.1"; });
  Commands.EditSettings([&](TMailSettings& S) { S.User = Target.User; });
  Commands.EditSettings([&](TMailSettings& S) { S.Password = Target.Password; });
  Commands.EditSettings([&](TMailSettings& S) { S.Port = Target.Port; });
  Commands.SetTimeOut(60);
  Commands.CleanMailbox();
  return Result;
}

} // namespace

int main(int Argc, char** Argv) {
  // Line buffering lets each row appear as soon as it is printed, even when output is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int Messages = 10000, SlowMessages = 2000, ListMessages = 1000000, Rounds = 1;
  std::vector<int> Delays{10, 25};
  double Limit = 600;
  // Window starts true; --no-window sets it to false and drops every window row.
  bool Window = true;
  std::string Only, BenchDir = "bench";
  // Stays -1 unless given, in which case no X server CPU is sampled.
  pid_t XvfbPid = -1;
  TBenchOptions("bench_NetworkCleaningBench [--messages N] [--slow-messages N] "
                "[--list-messages N] [--delays 10,25] [--limit S] [--rounds R] [--no-window] "
                "[--only TEXT] [--bench-dir bench] [--xvfb-pid PID]")
      .Number("--messages", Messages)
      .Number("--slow-messages", SlowMessages)
      .Number("--list-messages", ListMessages)
      .Numbers("--delays", Delays)
      .Real("--limit", Limit)
      .Number("--rounds", Rounds)
      .Flag("--no-window", Window, false)
      .Text("--only", Only)
      .Text("--bench-dir", BenchDir)
      .Number("--xvfb-pid", XvfbPid)
      .Parse(Argc, Argv);
  const std::string Proxy = BenchDir + "/delay_proxy.py";
  const std::string Single = BenchDir + "/clean_mailbox.py";
  const std::string Pipelined = BenchDir + "/clean_mailbox_pipelined.py";
  const std::string ListServer = BenchDir + "/list_server.py";

  try {
    TTempDir Work("veltrane-netbench");
    struct TRow {
      std::string Case, Tool;
      TTimedRun Result;
      std::string Verdict, Link;
      // -1 means the X server's CPU was not measured for this row.
      double XCpu = -1;
    };
    std::vector<TRow> Rows;
    auto Print = [](const TRow& Row) {
      const TTimedRun& R = Row.Result;
      // Only unfinished runs print as FAILED; a finished run marked with a failure still prints
      // its times and its verdict.
      if (!R.Finished) {
        std::printf("%-44s %-20s FAILED: %s\n", Row.Case.c_str(), Row.Tool.c_str(),
                    R.Failure.c_str());
      } else {
        std::printf("%-44s %-20s wall %8.3f s  cpu %7.3f s (%3.0f%%)", Row.Case.c_str(),
                    Row.Tool.c_str(), R.Wall, R.Cpu, 100 * R.Cpu / std::max(R.Wall, 1e-9));
        if (Row.XCpu >= 0)
          std::printf("  X server cpu %.3f s", Row.XCpu);
        std::printf("  %s", Row.Verdict.c_str());
        if (!Row.Link.empty())
          std::printf("  [%s]", Row.Link.c_str());
        std::printf("\n");
      }
      std::fflush(stdout);
    };

    enum class TTool { Window, Headless, Single, Pipelined };
    const std::map<TTool, std::string> ToolName{{TTool::Window, "window"},
                                                {TTool::Headless, "headless"},
                                                {TTool::Single, "poplib one-at-a-time"},
                                                {TTool::Pipelined, "poplib pipelined"}};
    auto RunTool = [&](TTool Tool, const TBenchTarget& Target, TRow& Row) {
      // The X server's CPU is sampled around each run but kept only for window rows, and only when
      // the first reading succeeded.
      double XBefore = XvfbPid > 0 ? ProcessCpu(XvfbPid) : -1;
      switch (Tool) {
      case TTool::Window:
        Row.Result = MeasureChild([&] { return RunWindow(Target, Work.Path()); }, Limit);
        break;
      case TTool::Headless:
        Row.Result = MeasureChild([&] { return RunHeadless(Target, Work.Path()); }, Limit);
        break;
      case TTool::Single:
        Row.Result = RunPython(Single, Target, Work.Path(), Limit);
        break;
      case TTool::Pipelined:
        Row.Result = RunPython(Pipelined, Target, Work.Path(), Limit);
        break;
      }
      if (Tool == TTool::Window && XBefore >= 0)
        Row.XCpu = ProcessCpu(XvfbPid) - XBefore;
    };
    // --only matches a substring of "case tool", for example "2000 msgs, 25 ms each way headless";
    // an empty --only accepts everything.
    auto Wanted = [&](const std::string& Case, TTool Tool) {
      if (Tool == TTool::Window && !Window)
        return false;
      return Only.empty() || (Case + " " + ToolName.at(Tool)).find(Only) != std::string::npos;
    };

    struct TCase {
      std::string Name;
      TSnapshotMailbox* Box;
      int DelayMs;
      // Strip routes the run through the proxy with --strip-pipelining, even when the delay is 0.
      bool Strip;
      std::vector<TTool> Tools;
    };
    const std::vector<TTool> All{TTool::Window, TTool::Headless, TTool::Single, TTool::Pipelined};
    std::vector<TCase> Cases;
    // Cases hold pointers to these two locals; they stay valid because the mailboxes are later
    // assigned in place, not moved.
    TSnapshotMailbox Large, Small;
    bool NeedLarge = false, NeedSmall = false;
    auto AnyWanted = [&](const std::string& Name, const std::vector<TTool>& Tools) {
      return std::any_of(Tools.begin(), Tools.end(), [&](TTool T) { return Wanted(Name, T); });
    };
    {
      std::string Name = std::to_string(Messages) + " msgs, loopback";
      // The loopback case has delay 0 and no strip, so it runs straight against Dovecot.
      if (AnyWanted(Name, All)) {
        Cases.push_back({Name, &Large, 0, false, All});
        NeedLarge = true;
      }
    }
    for (int Delay : Delays) {
      std::string Name =
          std::to_string(SlowMessages) + " msgs, " + std::to_string(Delay) + " ms each way";
      if (AnyWanted(Name, All)) {
        Cases.push_back({Name, &Small, Delay, false, All});
        NeedSmall = true;
      }
    }
    // The no-PIPELINING case uses only the last delay and omits the pipelined script.
    if (!Delays.empty()) {
      int Delay = Delays.back();
      std::string Name = std::to_string(SlowMessages) + " msgs, " + std::to_string(Delay) +
                         " ms each way, no PIPELINING";
      const std::vector<TTool> Tools{TTool::Window, TTool::Headless, TTool::Single};
      if (AnyWanted(Name, Tools)) {
        Cases.push_back({Name, &Small, Delay, true, Tools});
        NeedSmall = true;
      }
    }
    // Mailboxes are generated only after filtering, so an --only that skips a size never builds
    // it.
    if (NeedLarge)
      Large = MakeSnapshotMailbox(Messages, Work.File("large"), TMailProtocol::Pop3);
    if (NeedSmall)
      Small = MakeSnapshotMailbox(SlowMessages, Work.File("small"), TMailProtocol::Pop3);
    if (NeedLarge)
      std::printf("mailbox %d: %d in the band, %zu worm mails\n", Large.Messages, Large.InBand,
                  Large.Worms);
    if (NeedSmall)
      std::printf("mailbox %d: %d in the band, %zu worm mails\n", Small.Messages, Small.InBand,
                  Small.Worms);

    const std::string Stats = Work.File("proxy-stats");
    for (int Round = 0; Round < Rounds; ++Round) {
      for (const TCase& Case : Cases) {
        for (TTool Tool : Case.Tools) {
          if (!Wanted(Case.Name, Tool))
            continue;
          TDovecot& Dovecot = *Case.Box->Dovecot;
          Dovecot.RestoreMaildir(Case.Box->Snapshot);
          Dovecot.Start();
          TBenchTarget Target{Dovecot.Port(), Dovecot.User(), Dovecot.Password()};
          // Removed before each run so LastLine reads this run's record only; a run without a
          // proxy leaves the file absent, which gives an empty Link.
          std::remove(Stats.c_str());
          std::unique_ptr<THelperProcess> Link;
          // Only the proxy is given Dovecot's real port; the client is pointed at the proxy's port
          // instead.
          if (Case.DelayMs > 0 || Case.Strip) {
            std::vector<std::string> Args{
                "python3", Proxy, std::to_string(Dovecot.Port()), std::to_string(Case.DelayMs),
                "--stats", Stats};
            if (Case.Strip)
              Args.push_back("--strip-pipelining");
            Link = std::make_unique<THelperProcess>(Args, "a helper process");
            Target.Port = Link->Port();
          }
          TRow Row{Case.Name, ToolName.at(Tool), {}, {}, {}};
          RunTool(Tool, Target, Row);
          // Let the session's end reach the server and the proxy's record.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          // Destroying the helper sends SIGTERM and waits for the proxy, so it has exited before
          // its stats file is read.
          Link.reset();
          Row.Link = THelperProcess::LastLine(Stats);
          bool Exact = Dovecot.MessageFiles() == Case.Box->Kept;
          auto Summaries = Dovecot.SessionSummaries();
          Row.Verdict = Exact ? "deleted exactly the worm mails" : "WRONG DELETIONS";
          if (!Summaries.empty())
            Row.Verdict +=
                "; dovecot " + Summaries.back().substr(0, Summaries.back().find(", size"));
          // An unfinished run keeps its own failure text; only a finished run is marked for wrong
          // deletions.
          if (Row.Result.Finished && !Exact)
            Row.Result.Failure = "wrong deletions";
          Dovecot.Stop();
          Print(Row);
          Rows.push_back(Row);
        }
      }

      // The listing of a mailbox too large to generate as a Maildir, from a scripted server.
      const std::string ListCase = std::to_string(ListMessages) + "-line LIST, none in band";
      // This case runs once per round, after the Dovecot cases, with a fresh scripted server for
      // each tool.
      for (TTool Tool : {TTool::Window, TTool::Headless, TTool::Single}) {
        // A --list-messages of 0 or less disables the case.
        if (!Wanted(ListCase, Tool) || ListMessages <= 0)
          continue;
        THelperProcess Server({"python3", ListServer, std::to_string(ListMessages)},
                              "a helper process");
        TBenchTarget Target{Server.Port(), "alice", "secret"};
        TRow Row{ListCase, ToolName.at(Tool), {}, {}, {}};
        RunTool(Tool, Target, Row);
        // The window and headless rows must show no rows and the exact notice; the Python run
        // counts as right whenever it finishes.
        bool Right = Tool == TTool::Single ||
                     (Row.Result.Rows == 0 && Row.Result.Notice == "No virused email found.");
        Row.Verdict = Right ? "no rows, \"No virused email found.\"" : "WRONG RESULT";
        if (Row.Result.Finished && !Right)
          Row.Result.Failure = "wrong result: " + Row.Result.Notice;
        Print(Row);
        Rows.push_back(Row);
      }
    }

    // Ratios within this run, per case, of the median wall times over the rounds.
    std::printf("\nratios of median wall times (same run, %d round%s):\n", Rounds,
                Rounds == 1 ? "" : "s");
    // Only rows that finished without failure contribute wall times.
    std::map<std::string, std::map<std::string, std::vector<double>>> ByCase;
    for (const auto& Row : Rows)
      if (Row.Result.Finished && Row.Result.Failure.empty())
        ByCase[Row.Case][Row.Tool].push_back(Row.Result.Wall);
    for (auto& [Case, Tools] : ByCase) {
      // Takes the upper middle of the sorted walls: {1.2, 1.0} sorts to {1.0, 1.2} and gives 1.2.
      // A tool with no rows gives -1, which suppresses its ratios.
      auto Get = [&](const char* Tool) {
        auto It = Tools.find(Tool);
        if (It == Tools.end())
          return -1.0;
        std::vector<double>& Walls = It->second;
        std::sort(Walls.begin(), Walls.end());
        return Walls[Walls.size() / 2];
      };
      double W = Get("window"), H = Get("headless"), S = Get("poplib one-at-a-time"),
             P = Get("poplib pipelined");
      std::printf("%-44s", Case.c_str());
      if (W > 0 && H > 0)
        std::printf("  window/headless %.2f", W / H);
      if (W > 0 && S > 0)
        std::printf("  window/one-at-a-time %.2f", W / S);
      if (W > 0 && P > 0)
        std::printf("  window/pipelined %.2f", W / P);
      if (H > 0 && P > 0)
        std::printf("  headless/pipelined %.2f", H / P);
      std::printf("\n");
    }
    // Ratios are printed first; the exit status is 1 if any row failed.
    for (const auto& Row : Rows)
      if (!Row.Result.Finished || !Row.Result.Failure.empty())
        return 1;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "network cleaning benchmark failed: %s\n", E.what());
    return 1;
  }
  return 0;
}
