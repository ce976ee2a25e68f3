#pragma once

#include "platform/EventQueue.h"
#include "platform/Exception.h"
#include "platform/Object.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ELookupError : public Exception {
public:
  using Exception::Exception;
};

// Asynchronous host-name lookup driven by the program's event queue: DnsLookup starts it and
// returns, OnDnsLookupDone reports its end from the queue with 0 or a Windows Sockets error
// code. At most one lookup is pending; a new one silently replaces it.
class TLookupSocket : public TObject {
public:
  explicit TLookupSocket(TEventQueue& Queue);
  ~TLookupSocket() override;
  TLookupSocket(const TLookupSocket&) = delete;
  TLookupSocket& operator=(const TLookupSocket&) = delete;

  void DnsLookup(const std::string& HostName);
  void StopDnsLookup();
  const std::string& DnsResult() const;
  const std::vector<std::string>& DnsResultList() const;

  std::function<void(TObject* Sender, std::uint16_t Error)> OnDnsLookupDone;
  std::function<void(TObject* Sender)> OnError;
  std::function<void(TObject* Sender, const std::exception& E, bool& CanClose)> OnBackgroundError;

  // Resolver servers given in code ("127.0.0.1:5353"), so tests use a DNS server on loopback;
  // empty = system configuration. With servers given, only they are asked: no hosts file, no
  // search domains, names are taken as fully qualified. Applies from the next DnsLookup.
  void SetServers(const std::string& Servers);
  // Resolver time-out per try and number of tries; 0 keeps the resolver's default. Applies
  // from the next DnsLookup.
  void SetTimeout(unsigned Milliseconds, unsigned Tries);

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
