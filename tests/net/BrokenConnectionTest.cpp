#include "ClientRecorder.h"
#include "fixtures/FixedResolver.h"
#include "fixtures/ScriptedPop3Server.h"
#include "fixtures/Stopwatch.h"
#include "fixtures/TestCertificates.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace Pop3Script;

namespace {

using namespace NetTest;

struct TResetCase {
  const char* Name;
  bool ImplicitTls;
  // The client sends STLS after the greeting and secures the connection before PING.
  bool StartTls;
  // What the server sends after PING before it resets.
  std::string PartialReply;
  // The client handles its events before it sends again.
  bool ReadFirst;
};

// Talks to a server that resets the connection after PING, sending on as long as the transport
// takes bytes; returns what went wrong, empty when the transport reported the broken
// connection as an error or a close.
std::string TalkThroughReset(const TTestCertificates& Certs, const TResetCase& Case) {
  std::vector<TStep> Script;
  auto Tls = [&] { return StartTls(Certs.CertFile("good"), Certs.KeyFile("good")); };
  if (Case.ImplicitTls)
    Script.push_back(Tls());
  Script.push_back(S("+OK hello"));
  if (Case.StartTls) {
    Script.insert(Script.end(), {C("STLS"), S("+OK begin"), Tls(), S("+OK secured")});
  }
  Script.push_back(C("PING"));
  if (!Case.PartialReply.empty())
    Script.push_back(SChunk(Case.PartialReply));
  Script.push_back(ResetConnection());
  TScriptedPop3Server Server(Script);
  TFixedResolver Resolver{{"mail.test", {"127.0.0.1"}}};
  TRecorder R;
  R.Client.SetAddress("");
  R.Client.SetHost("mail.test");
  R.Client.SetPort(Server.Port());
  R.Client.SetUseTls(Case.ImplicitTls);
  R.Client.SetActive(true);
  if (!R.PumpUntil([&] { return R.Data == "+OK hello\r\n"; }))
    return "no greeting: " + Server.FailureReport();
  if (Case.StartTls) {
    R.Client.Socket()->SendData("STLS\r\n", 6);
    if (!R.PumpUntil([&] { return R.Data.ends_with("+OK begin\r\n"); }))
      return "no STLS reply";
    R.Client.StartTls();
    if (!R.PumpUntil([&] { return R.Data.ends_with("+OK secured\r\n"); }))
      return "not secured: " + R.Client.TlsFailureText();
  }
  R.Client.Socket()->SendData("PING\r\n", 6);
  if (!Server.WaitDone())
    return "the server did not reset: " + Server.FailureReport();
  // Hears of the reset first when the transport reads (the reset is then taken), else when it
  // sends; either way the sends and the close that follow meet a dead socket.
  auto Start = Clock::now();
  do {
    if (Case.ReadFirst)
      R.Queue.WaitForEvents(10);
    R.Client.Socket()->SendData("NOOP\r\n", 6);
    if (!Case.ReadFirst)
      R.Queue.WaitForEvents(10);
  } while (R.Client.Socket()->Connected() && ElapsedMs(Start) < 3000);
  if (R.Errors.empty() &&
      std::find(R.Events.begin(), R.Events.end(), "disconnect") == R.Events.end())
    return "the broken connection was never reported";
  R.Client.SetActive(false);
  return std::string();
}

// Runs in a child with SIGPIPE at its default disposition: a write that raised the signal
// would kill it instead of letting it exit with 0.
TEST(BrokenConnection, ResetWhileTalkingIsAnErrorNeverASignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TTestCertificates Certs;
  const TResetCase Cases[] = {
      {"plain, read first", false, false, "", true},
      {"plain, send first", false, false, "", false},
      {"plain, mid-reply", false, false, "+OK po", true},
      {"implicit TLS, read first", true, false, "", true},
      {"implicit TLS, send first", true, false, "", false},
      {"implicit TLS, mid-reply", true, false, "+OK po", true},
      {"STARTTLS, read first", false, true, "", true},
      {"STARTTLS, send first", false, true, "", false},
      {"STARTTLS, mid-reply", false, true, "+OK po", true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EXIT(
        {
          std::signal(SIGPIPE, SIG_DFL);
          std::string Failure = TalkThroughReset(Certs, Case);
          std::fprintf(stderr, "%s", Failure.c_str());
          std::_Exit(Failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

} // namespace
