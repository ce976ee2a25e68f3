#pragma once

#include "platform/EventQueue.h"

#include <cstdint>
#include <functional>
#include <string>

// Resolves a host name to one IPv4 address (network byte order); false when nothing is found.
using TResolveFunction = std::function<bool(const std::string& Host, std::uint32_t& Address)>;

// The answer of a host-name lookup: 0 and the address, or a Windows Sockets code (11001 for a
// host that does not exist) and 0.
using TResolveDone = std::function<void(int Error, std::uint32_t Address)>;
// Undoes a lookup still under way: its answer is then never delivered.
using TResolveCancel = std::function<void()>;
// A lookup that answers later: it calls Done once, from the event queue and never from inside
// the call itself, unless cancelled first.
using TAsyncResolveFunction =
    std::function<TResolveCancel(const std::string& Host, TEventQueue& Queue, TResolveDone Done)>;

// The client socket's host-name resolution goes through one replaceable function. While none is
// set the socket resolves through c-ares on the event queue; tests substitute their own so that
// no name query leaves the machine. A substituted synchronous function answers through the queue
// like any other. Each setter returns the previous function, which the other kind reads as
// empty; an empty function restores the default.
TResolveFunction SetResolver(TResolveFunction Resolver);
TAsyncResolveFunction SetResolver(TAsyncResolveFunction Resolver);
// The substituted resolver, or an empty function for the default.
TAsyncResolveFunction SubstitutedResolver();

// Synchronous resolution through the substituted function, else getaddrinfo for IPv4, first
// answer. The program itself no longer resolves this way.
bool ResolveHostIPv4(const std::string& Host, std::uint32_t& Address);
bool SystemResolveIPv4(const std::string& Host, std::uint32_t& Address);
