#pragma once

#include "platform/EventQueue.h"

#include <functional>
#include <string>
#include <vector>

// How a host-name look-up ended.
enum class TLookupStatus {
  Found,
  // The name does not exist, or it has no address: a settings error, never a temporary one.
  NoAddress,
  // No name server answered in time, or the one asked could not answer (SERVFAIL).
  NoAnswer,
  // Anything else; Detail says what in the resolver's words.
  Failed
};

// The answer of a look-up: the addresses in the order the resolver gives them, numeric text of
// either family ("192.0.2.7", "2001:db8::7"), when Found.
struct TLookupAnswer {
  TLookupStatus Status = TLookupStatus::NoAddress;
  std::vector<std::string> Addresses;
  std::string Detail;
};

using TResolveDone = std::function<void(TLookupAnswer Answer)>;
// Undoes a look-up still under way: its answer is then never delivered.
using TResolveCancel = std::function<void()>;
// A look-up that answers later: it calls Done once, from the event queue and never from inside
// the call itself, unless cancelled first.
using TResolveFunction =
    std::function<TResolveCancel(const std::string& Host, TEventQueue& Queue, TResolveDone Done)>;

// The client socket's host-name resolution goes through one replaceable function. While none is
// set the socket resolves through c-ares on the event queue; tests substitute their own so that
// no name query leaves the machine. Returns the previous function; an empty one restores the
// default.
TResolveFunction SetResolver(TResolveFunction Resolver);
// The substituted resolver, or an empty function for the default.
TResolveFunction SubstitutedResolver();
