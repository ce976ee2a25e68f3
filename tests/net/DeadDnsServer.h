#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// A loopback UDP port that does not answer: one bound and never read, or one closed.
class TDeadDnsServer {
public:
  explicit TDeadDnsServer(bool Bound) {
    FFd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    socklen_t Length = sizeof Address;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(Address.sin_port);
    if (!Bound) {
      close(FFd);
      FFd = -1;
    }
  }
  ~TDeadDnsServer() {
    if (FFd >= 0)
      close(FFd);
  }
  TDeadDnsServer(const TDeadDnsServer&) = delete;
  TDeadDnsServer& operator=(const TDeadDnsServer&) = delete;

  std::string Servers() const { return "127.0.0.1:" + std::to_string(FPort); }

private:
  int FFd = -1;
  int FPort = 0;
};
