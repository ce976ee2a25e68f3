#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Resolves a host name to one IPv4 address (network byte order); false when nothing is found.
using TResolveFunction = std::function<bool(const std::string& Host, std::uint32_t& Address)>;

// The synchronous host-name resolution of the client socket. By default getaddrinfo for IPv4,
// first answer; tests substitute their own so that no name query leaves the machine.
bool ResolveHostIPv4(const std::string& Host, std::uint32_t& Address);

// Replaces the resolver; an empty function restores the default. Returns the previous one.
TResolveFunction SetResolver(TResolveFunction Resolver);

bool SystemResolveIPv4(const std::string& Host, std::uint32_t& Address);
