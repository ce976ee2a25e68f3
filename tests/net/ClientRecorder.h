/*
 * Shared helpers for the network tests. TListener opens a listening TCP socket on a loopback
 * address and hands accepted connections to the test, and ClosedPort gives a port whose listener
 * is already closed. TRecorder owns a poll-based event queue with a TTcpClient on it. It hooks
 * each client event to append the event's name to Events, collects read data and errors, and pumps
 * the queue until a condition holds or time runs out.
 */
#pragma once

#include "fixtures/Stopwatch.h"
#include "net/TcpClient.h"
#include "platform/PollEventQueue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace NetTest {

// A listening socket on a loopback address (127.0.0.1 unless told otherwise; Port 0 takes any
// free port) whose accepted end the test drives by hand. Backlog 0 with its one place taken
// makes a listener that never answers a connect: the kernel drops every further SYN.
struct TListener {
  int Fd = -1;
  int Port = 0;
  explicit TListener(const std::string& Address = "127.0.0.1", int WantedPort = 0,
                     int Backlog = 4) {
    sockaddr_storage Addr{};
    // The IPv4 size is the default; it grows to the IPv6 size only when Address parses as IPv6.
    socklen_t Len = sizeof(sockaddr_in);
    auto& Six = reinterpret_cast<sockaddr_in6&>(Addr);
    auto& Four = reinterpret_cast<sockaddr_in&>(Addr);
    if (inet_pton(AF_INET6, Address.c_str(), &Six.sin6_addr) == 1) {
      Six.sin6_family = AF_INET6;
      Six.sin6_port = htons(static_cast<std::uint16_t>(WantedPort));
      Len = sizeof(sockaddr_in6);
    } else {
      inet_pton(AF_INET, Address.c_str(), &Four.sin_addr);
      Four.sin_family = AF_INET;
      Four.sin_port = htons(static_cast<std::uint16_t>(WantedPort));
    }
    Fd = socket(Addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, bind(Fd, reinterpret_cast<sockaddr*>(&Addr), Len)) << Address;
    EXPECT_EQ(0, listen(Fd, Backlog));
    // Reads back the port the kernel chose when WantedPort is 0.
    getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &Len);
    Port = ntohs(Addr.ss_family == AF_INET6 ? Six.sin6_port : Four.sin_port);
  }
  ~TListener() { close(Fd); }
  // Waits up to 3000 ms for a connection and returns -1 on timeout; otherwise the caller owns the
  // returned descriptor.
  int Accept() {
    pollfd P{Fd, POLLIN, 0};
    if (poll(&P, 1, 3000) <= 0)
      return -1;
    return accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

inline int ClosedPort() {
  TListener L;
  return L.Port;
}

// Records the component's events as text, in order.
struct TRecorder {
  TPollEventQueue Queue;
  TTcpClient Client{Queue};
  std::vector<std::string> Events;
  std::vector<std::pair<int, int>> Errors; // kind, code
  bool ClearErrors = true;
  std::string Data;

  TRecorder() {
    auto Note = [this](const char* Name) {
      return [this, Name](TObject* Sender, TTcpSocket* Socket) {
        EXPECT_EQ(&Client, Sender);
        EXPECT_EQ(Client.Socket(), Socket);
        Events.push_back(Name);
      };
    };
    Client.OnLookup = Note("lookup");
    Client.OnConnecting = Note("connecting");
    Client.OnConnect = Note("connect");
    Client.OnDisconnect = Note("disconnect");
    Client.OnWrite = Note("write");
    Client.OnSecured = Note("secured");
    // Reads everything pending; only a positive count is appended, so a failed read adds nothing.
    Client.OnRead = [this](TObject*, TTcpSocket* Socket) {
      Events.push_back("read");
      int N = Socket->PendingLength();
      std::string Buf(N, '\0');
      int Got = Socket->ReceiveData(Buf.data(), N);
      if (Got > 0)
        Data.append(Buf, 0, Got);
    };
    // Code is a reference: its original value is recorded first, then it is set to 0 when
    // ClearErrors is set.
    Client.OnError = [this](TObject*, TTcpSocket*, TSocketErrorKind Kind, int& Code) {
      Errors.emplace_back(Kind, Code);
      Events.push_back("error");
      if (ClearErrors)
        Code = 0;
    };
    Client.SetAddress("127.0.0.1");
  }
  // Pred is checked before each wait, so a condition that already holds returns at once; the waits
  // are 50 ms slices until LimitMs has passed.
  template <class P> bool PumpUntil(P Pred, int LimitMs = 3000) {
    auto Start = Clock::now();
    while (!Pred()) {
      if (ElapsedMs(Start) > LimitMs)
        return false;
      Queue.WaitForEvents(50);
    }
    return true;
  }
  void PumpFor(int Ms) {
    auto Start = Clock::now();
    while (ElapsedMs(Start) < Ms)
      Queue.WaitForEvents(Ms - static_cast<int>(ElapsedMs(Start)));
  }
};

} // namespace NetTest
