#pragma once

#include "platform/EventQueue.h"
#include "platform/Resolver.h"

#include <memory>
#include <string>

// Looks a host name up for its addresses of both families (IPv6 and IPv4) through c-ares, on
// the event queue: Start returns at once and the answer comes from a later pump. This is the
// resolver the client socket uses while no other is substituted.
class THostLookup {
public:
  explicit THostLookup(TEventQueue& Queue);
  // A look-up still under way ends without an answer.
  ~THostLookup();
  THostLookup(const THostLookup&) = delete;
  THostLookup& operator=(const THostLookup&) = delete;

  // Done is called once, from the queue, unless Cancel, another Start or the destruction come
  // first. A name that cannot be asked (empty, or with a NUL inside) answers NoAddress.
  void Start(const std::string& Host, TResolveDone Done);
  void Cancel();

  // Name servers given in code ("127.0.0.1:5353"), so tests ask a server on loopback; empty
  // takes the system configuration. Applies from the next Start.
  void SetServers(const std::string& Servers);
  // Time-out per try and number of tries; 0 keeps the resolver's default.
  void SetTimeout(unsigned Milliseconds, unsigned Tries);

  // The resolver function that looks up through a fresh THostLookup on the given queue.
  static TResolveFunction Resolver();

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
