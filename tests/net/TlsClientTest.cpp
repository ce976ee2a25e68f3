/*
 * Runs the POP3 client's TLS support end to end against local servers. Each test builds a
 * TScriptedPop3Server from a list of steps: server lines, expected client lines, handshakes and
 * pauses. It aims a TRecorder's client at that server by name or by address, activates it, and
 * pumps events until a predicate holds. The recorder collects received data, event names and error
 * pairs, which the tests compare with exact sequences. Certificates of each kind come from the
 * fixture. One test swaps the scripted server for a raw OpenSSL server thread so that it can
 * choose when the peer starts reading.
 */
#include "ClientRecorder.h"
#include "fixtures/FixedResolver.h"
#include "fixtures/ScriptedPop3Server.h"
#include "fixtures/Stopwatch.h"
#include "fixtures/TestCertificates.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

using namespace Pop3Script;

namespace {

using namespace NetTest;

// mail.test answers as 127.0.0.1; nothing else resolves.
class TlsClient : public ::testing::Test {
protected:
  // Supplies a certificate and key file for each kind used below ("good", "other-name", "expired",
  // "self-signed").
  TTestCertificates Certs;
  TFixedResolver Resolver{{{"mail.test", {"127.0.0.1"}}}};

  // Builds the server-side handshake step with the certificate and key of the given kind; the
  // default is the kind the client should accept.
  TStep Tls(const std::string& Kind = "good") {
    return StartTls(Certs.CertFile(Kind), Certs.KeyFile(Kind));
  }
  // Aims R at the server by name (Host) or by address.
  static void Aim(TRecorder& R, const std::string& Target, int Port) {
    // Only the literal mail.test counts as a name; any other target is treated as an address.
    bool ByName = Target == "mail.test";
    // Whichever of Host and Address is not used is set to the empty string, so exactly one of the
    // two is given.
    R.Client.SetHost(ByName ? Target : "");
    R.Client.SetAddress(ByName ? "" : Target);
    R.Client.SetPort(Port);
    // Implicit TLS: the handshake begins right after the connection is made, unlike the STLS test,
    // which never sets this.
    R.Client.SetUseTls(true);
  }
};

TEST_F(TlsClient, ImplicitTlsBecomesActiveOnlyOnceVerifiedAndCarriesTheSameStream) {
  // Both targets run the same script, so verification is exercised against a host name and against
  // an IP address.
  for (const char* Target : {"mail.test", "127.0.0.1"}) {
    SCOPED_TRACE(Target);
    TScriptedPop3Server Server(
        {Tls(), S("+OK hello"), C("PING"), S("+OK pong"), CloseConnection()});
    TRecorder R;
    Aim(R, Target, Server.Port());
    R.Client.SetActive(true);
    // The failure output includes the events and both sides' failure texts, because a bare timeout
    // would not show where the handshake stopped.
    ASSERT_TRUE(R.PumpUntil([&] { return R.Data == "+OK hello\r\n"; }))
        << ::testing::PrintToString(R.Events) << R.Client.TlsFailureText()
        << Server.FailureReport();
    EXPECT_TRUE(R.Client.Secured());
    // The returned count is the plaintext length (6 for "PING\r\n"), not the size of the encrypted
    // record.
    EXPECT_EQ(6, R.Client.Socket()->SendData("PING\r\n", 6));
    // The script closes after "+OK pong", so the client going inactive marks the end of the
    // exchange.
    ASSERT_TRUE(R.PumpUntil([&] { return !R.Client.Active(); }));
    EXPECT_EQ("+OK hello\r\n+OK pong\r\n", R.Data);
    ASSERT_GE(R.Events.size(), 5u);
    // The expected order has "secured" before "connect", so a connect handler never runs on an
    // unverified stream.
    EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "secured", "connect", "write"}),
              std::vector<std::string>(R.Events.begin(), R.Events.begin() + 5));
    EXPECT_EQ("disconnect", R.Events.back());
    EXPECT_TRUE(R.Errors.empty());
    EXPECT_EQ("", Server.FailureReport());
  }
}

// One refusal case: the certificate kind the server presents, the target the client is aimed at,
// and the exact text the client must report.
struct TRefusal {
  const char* Kind;
  const char* Target;
  const char* Text;
};

TEST_F(TlsClient, CertificateThatFailsVerificationClosesBeforeAnythingIsSent) {
  const TRefusal Cases[] = {
      {"other-name", "mail.test", "The certificate of mail.test was issued for another name"},
      {"other-name", "127.0.0.1", "The certificate of 127.0.0.1 was issued for another name"},
      {"expired", "mail.test", "The certificate of mail.test has expired"},
      {"self-signed", "mail.test", "The certificate of mail.test is not from a trusted issuer"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Kind);
    // The greeting after the handshake must never be delivered, because the client gives up during
    // verification; the event list below has neither connect nor read.
    TScriptedPop3Server Server({Tls(Case.Kind), S("+OK hello")}, 2000);
    TRecorder R;
    Aim(R, Case.Target, Server.Port());
    R.Client.SetActive(true);
    ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
    // Exactly one error, at the connect stage with code 10053, is expected for every kind of
    // verification failure.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{eeConnect, 10053}}), R.Errors);
    EXPECT_EQ((std::vector<std::string>{"lookup", "connecting", "error", "disconnect"}), R.Events);
    EXPECT_EQ(Case.Text, R.Client.TlsFailureText());
    EXPECT_FALSE(R.Client.Active());
    // After the refusal the closed socket takes nothing (0, not -1), and Received confirms that no
    // byte reached the server.
    EXPECT_EQ(0, R.Client.Socket()->SendData("USER alice\r\n", 12));
    ASSERT_TRUE(Server.WaitDone());
    EXPECT_EQ("", Server.Received());
  }
}

// Name labels the trace. Failure is empty when the connection must succeed; otherwise both failure
// accessors must return it.
struct TIPv6Case {
  const char* Name;
  const char* Kind;
  // As typed: an address, or a name that resolves to ::1 alone.
  const char* Target;
  const char* Failure;
};

// Whichever address answers, the certificate is checked for what was typed: an address as an
// address, a name as a name.
TEST_F(TlsClient, CertificateIsVerifiedForTheAddressOrNameTypedOverIPv6) {
  TFixedResolver SixOnly{{"mail.test", {"::1"}}};
  const TIPv6Case Cases[] = {
      {"address in the certificate", "good", "::1", ""},
      {"name in the certificate", "good", "mail.test", ""},
      {"address not in the certificate", "other-name", "::1",
       "The certificate of ::1 was issued for another name"},
      {"name not in the certificate", "other-name", "mail.test",
       "The certificate of mail.test was issued for another name"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptedPop3Server Server({Tls(Case.Kind), S("+OK hello")}, 2000, "::1");
    TRecorder R;
    // Unlike Aim, even "::1" goes in Host with Address cleared, so a typed address takes the same
    // path as a name.
    R.Client.SetAddress("");
    R.Client.SetHost(Case.Target);
    R.Client.SetPort(Server.Port());
    R.Client.SetUseTls(true);
    R.Client.SetActive(true);
    // An empty Failure selects the success branch.
    if (*Case.Failure == '\0') {
      ASSERT_TRUE(R.PumpUntil([&] { return R.Data == "+OK hello\r\n"; }))
          << R.Client.ConnectFailureText() << Server.FailureReport();
      EXPECT_TRUE(R.Client.Secured());
      // The connection is to ::1, while the certificate was checked against what was typed; for
      // the name cases that is mail.test.
      EXPECT_EQ("::1", R.Client.Socket()->ConnectedAddress());
      EXPECT_EQ("", R.Client.ConnectFailureText());
    } else {
      ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
      EXPECT_EQ(Case.Failure, R.Client.TlsFailureText());
      // For a certificate failure, the connect failure text carries the TLS reason unchanged.
      EXPECT_EQ(Case.Failure, R.Client.ConnectFailureText());
      EXPECT_FALSE(R.Client.Active());
    }
  }
}

// The caller's deadline ends a handshake that stalls; the reason says what was awaited.
TEST_F(TlsClient, CloseDuringTheHandshakeSaysItDidNotFinish) {
  // The server accepts and then stays silent for 1000 ms, so the handshake cannot finish within
  // the 200 ms pumped below.
  TScriptedPop3Server Server({Pause(1000)});
  TRecorder R;
  Aim(R, "mail.test", Server.Port());
  R.Client.SetActive(true);
  R.PumpFor(200);
  // Closing mid-handshake stands in for the caller's deadline; the reason must name the unfinished
  // handshake, not a certificate fault.
  R.Client.Socket()->Close();
  EXPECT_EQ("mail.test did not finish the secure handshake", R.Client.ConnectFailureText());
  EXPECT_EQ("", R.Client.TlsFailureText()) << "no certificate or protocol failure";
}

TEST_F(TlsClient, PlainServerOnTheTlsPortIsNoSecureConnection) {
  // A plaintext greeting arrives where a TLS record is expected. The pause keeps the socket open,
  // so the failure comes from the handshake and not from a close.
  TScriptedPop3Server Server({S("+OK plain POP3 here"), Pause(300)});
  TRecorder R;
  Aim(R, "mail.test", Server.Port());
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Errors.empty(); }));
  // Only the start of the text is fixed (find must return 0); whatever follows is not checked.
  EXPECT_EQ(0u, R.Client.TlsFailureText().find("No secure connection could be made with mail.test"))
      << R.Client.TlsFailureText();
  EXPECT_FALSE(R.Client.Active());
  // The plaintext greeting must not be passed on as received data.
  EXPECT_EQ("", R.Data);
}

TEST_F(TlsClient, HandshakeThatStallsWaitsWithoutSpinning) {
  // The start of a server hello record, then silence.
  TScriptedPop3Server Server({SChunk(std::string("\x16\x03\x03\x00\x7a\x02", 6)), Pause(3000)});
  TRecorder R;
  Aim(R, "mail.test", Server.Port());
  R.Client.SetActive(true);
  // The first 100 ms lets the partial record arrive, so the client is waiting for the rest when
  // measuring starts.
  R.PumpFor(100);
  // Counts CPU time for this thread only, so a wait that returns at once in a loop would show up
  // even though wall time also passes.
  double Cpu = ThreadCpuSeconds();
  R.PumpFor(1000);
  EXPECT_LT(ThreadCpuSeconds() - Cpu, 0.1) << "the wait must sleep, not spin";
  // After 1.1 s the handshake is still pending, not active and with no error, because the server's
  // pause lasts 3000 ms.
  EXPECT_FALSE(R.Client.Active());
  EXPECT_TRUE(R.Errors.empty());
}

TEST_F(TlsClient, StartTlsSecuresAnOpenPlainConnection) {
  TScriptedPop3Server Server({S("+OK ready"), C("STLS"), S("+OK begin"), Tls(), S("+OK secured"),
                              C("PING"), S("+OK pong")});
  TRecorder R;
  R.Client.SetHost("mail.test");
  R.Client.SetAddress("");
  R.Client.SetPort(Server.Port());
  // SetUseTls is never called, so the connection starts plain and becomes secure only through
  // StartTls.
  R.Client.SetActive(true);
  ASSERT_TRUE(R.PumpUntil([&] { return R.Data == "+OK ready\r\n"; }));
  EXPECT_FALSE(R.Client.Secured());
  EXPECT_EQ(6, R.Client.Socket()->SendData("STLS\r\n", 6));
  ASSERT_TRUE(R.PumpUntil([&] { return R.Data == "+OK ready\r\n+OK begin\r\n"; }));
  // Called only after "+OK begin" has arrived, so the server is already waiting for the handshake.
  R.Client.StartTls();
  // -1 means the bytes were refused, not queued; Received at the end confirms that EARLY never
  // went out.
  EXPECT_EQ(-1, R.Client.Socket()->SendData("EARLY\r\n", 7)) << "nothing goes out mid-handshake";
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Secured(); }));
  ASSERT_TRUE(R.PumpUntil([&] { return R.Data.ends_with("+OK secured\r\n"); }));
  EXPECT_EQ(6, R.Client.Socket()->SendData("PING\r\n", 6));
  ASSERT_TRUE(R.PumpUntil([&] { return R.Data.ends_with("+OK pong\r\n"); }));
  // The secured event is raised once, for the upgrade, and not again for later traffic.
  EXPECT_EQ(1, std::count(R.Events.begin(), R.Events.end(), "secured"));
  EXPECT_EQ("", Server.FailureReport());
  EXPECT_EQ("STLS\r\nPING\r\n", Server.Received());
}

TEST_F(TlsClient, DecryptedBytesLeftUnreadRaiseReadAgain) {
  // 300000 bytes is 18750 copies of the 16-byte pattern, spread over many TLS records and about
  // 300 of the 1000-byte reads.
  const std::size_t Total = 300000;
  TScriptedPop3Server Server({Tls(), SendBulk("0123456789abcdef", Total), CloseConnection()});
  TRecorder R;
  Aim(R, "mail.test", Server.Port());
  // Takes at most 1000 bytes per read event.
  R.Client.OnRead = [&](TObject*, TTcpSocket* Socket) {
    char Buf[1000];
    int Got = Socket->ReceiveData(Buf, sizeof Buf);
    if (Got > 0)
      R.Data.append(Buf, Got);
  };
  R.Client.SetActive(true);
  // A 10 s limit, since hundreds of read events are needed before the close.
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Client.Active() && !R.Data.empty(); }, 10000));
  ASSERT_EQ(Total, R.Data.size()) << "every byte before the close";
  // With a whole number of copies, the last 16 bytes must be one complete pattern, which shows the
  // tail arrived intact.
  EXPECT_EQ("0123456789abcdef", R.Data.substr(Total - 16));
  EXPECT_EQ("disconnect", R.Events.back());
}

// A peer that reads nothing for a while: sends are taken until the socket is full, then refused;
// once the peer reads, one write event follows and every byte taken arrives once, in order.
TEST_F(TlsClient, SendsTakenWhileTheSocketIsFullArriveWholeAfterTheWriteEvent) {
  TListener L;
  std::atomic<bool> Drain{false};
  std::string Arrived;
  // A raw OpenSSL server completes the handshake and then reads nothing until Drain is set, so the
  // client's socket buffers fill.
  std::thread Peer([&] {
    int Fd = L.Accept();
    SSL_CTX* Ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(Ctx, Certs.CertFile("good").c_str());
    SSL_CTX_use_PrivateKey_file(Ctx, Certs.KeyFile("good").c_str(), SSL_FILETYPE_PEM);
    SSL* Ssl = SSL_new(Ctx);
    SSL_set_fd(Ssl, Fd);
    if (SSL_accept(Ssl) == 1) {
      while (!Drain)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      char Buf[16384];
      int N;
      // Reads until SSL_read returns 0 or less, which happens once the client closes the
      // connection.
      while ((N = SSL_read(Ssl, Buf, sizeof Buf)) > 0)
        Arrived.append(Buf, N);
    }
    SSL_free(Ssl);
    SSL_CTX_free(Ctx);
    close(Fd);
  });
  TRecorder R;
  Aim(R, "mail.test", L.Port);
  R.Client.SetActive(true);
  // Active means the handshake has been verified, so the sends below go over TLS.
  ASSERT_TRUE(R.PumpUntil([&] { return R.Client.Active(); }));
  // A short pump lets any write event from the connect pass, so only events caused by the full
  // buffer are counted after the clear.
  R.PumpFor(20);
  R.Events.clear();
  std::string Sent;
  // 16 KiB blocks, each tagged in its first byte with a letter cycling a-z, so a dropped, repeated
  // or reordered block makes Sent and Arrived differ.
  std::string Block(1 << 14, 'x');
  // 10000 blocks is about 160 MiB, far more than the socket buffers hold, so a refusal must come
  // before the loop ends.
  for (int I = 0; I < 10000; ++I) {
    Block[0] = static_cast<char>('a' + I % 26);
    int N = R.Client.Socket()->SendData(Block.data(), static_cast<int>(Block.size()));
    if (N == -1)
      break;
    // Only the N bytes accepted are recorded, so a partial acceptance counts for just that much.
    Sent.append(Block, 0, N);
  }
  ASSERT_LT(Sent.size(), 10000u * Block.size()) << "the sends must be refused at last";
  R.PumpFor(100);
  EXPECT_TRUE(R.Events.empty()) << "no write event while the peer reads nothing";
  Drain = true;
  // Once the peer drains, the client must report that it can write again.
  ASSERT_TRUE(R.PumpUntil([&] { return !R.Events.empty(); }));
  R.PumpFor(50);
  EXPECT_EQ((std::vector<std::string>{"write"}), R.Events);
  // Deactivating closes the connection, which ends the peer's read loop and lets join return.
  R.Client.SetActive(false);
  Peer.join();
  EXPECT_EQ(Sent.size(), Arrived.size());
  EXPECT_TRUE(Sent == Arrived);
}

} // namespace
