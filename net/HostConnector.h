#pragma once

#include "platform/EventQueue.h"
#include "platform/Resolver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Makes one TCP connection to a host given as typed: an IPv4 address, an IPv6 address (with or
// without brackets) or a name, which is looked up for addresses of both families. The
// addresses are tried in turn, IPv6 and IPv4 taking turns (IPv6 first); the next attempt starts
// when the one before has not connected within AttemptSpacingMs, or at once when it failed.
// Earlier attempts keep running; the first to connect wins and the others are closed. There is
// no deadline here: the owner ends the whole connect with Cancel when its own runs out.
//
//   Idle       --Start(name)-->                LookingUp
//   Idle       --Start(address)-->             Connecting
//   LookingUp  --addresses found-->            Connecting
//   Connecting --an attempt connects-->        Idle (OnConnected)
//   LookingUp, Connecting --look-up failed, every attempt failed--> Idle (OnFailed)
//   any        --Cancel-->                     Idle
//
// OnConnecting for an address comes from inside Start; every other event comes from the queue.
class THostConnector {
public:
  static constexpr unsigned AttemptSpacingMs = 250;
  // A name server may answer with any number of addresses; the ones after these are left
  // untried, so that a hostile answer cannot make the connect hold a socket per address.
  static constexpr std::size_t MaxAddressesTried = 16;

  explicit THostConnector(TEventQueue& Queue);
  ~THostConnector();
  THostConnector(const THostConnector&) = delete;
  THostConnector& operator=(const THostConnector&) = delete;

  // Begins connecting, ending whatever was under way first. Returns false, doing nothing, for
  // an address that no connection can go to (the unspecified address).
  bool Start(const std::string& Host, std::uint16_t Port);
  // Ends the look-up and every attempt at once; no event follows.
  void Cancel();
  bool Running() const { return FState != TState::Idle; }

  // The first attempt is about to start.
  std::function<void()> OnConnecting;
  // An attempt has connected: the non-blocking handle now belongs to the receiver.
  std::function<void(int Fd)> OnConnected;
  // Nothing connected; Code is the socket error code (11001 for a name without address).
  std::function<void(int Code)> OnFailed;

  // Why the last connect failed, in words a user can act on: "no address found for
  // mail.example", "connection refused by 192.0.2.7 port 995", ...; empty while none failed.
  // After a Cancel during the look-up or the attempts it says what was still awaited.
  const std::string& FailureText() const { return FFailureText; }
  // The socket error code of a failed look-up (11001 no address, 11002 no answer, 11003 other);
  // 0 when none failed.
  int LookupError() const { return FLookupError; }
  // The address that answered, as numeric text; empty before.
  const std::string& ConnectedAddress() const { return FConnectedAddress; }

  // Whether Text is an IPv4 or IPv6 address (brackets allowed around IPv6) rather than a name;
  // fills Address with it when Address is not null.
  static bool ParseAddress(const std::string& Text, sockaddr_storage* Address);
  // Whether Address is the unspecified address of its family.
  static bool IsUnspecified(const sockaddr_storage& Address);
  // Why a connect to Address and Port failed with the errno value Error, in words a user can
  // act on: "connection refused by 192.0.2.7 port 995", "no route to ...", else the system's.
  static std::string AttemptFailureText(int Error, const std::string& Address, std::uint16_t Port);

private:
  enum class TState { Idle, LookingUp, Connecting };

  struct TAttempt {
    int Fd;
    TEventQueue::TId Watch;
    std::string Address;
  };

  void Resolved(TLookupAnswer Answer);
  void BeginAttempts(std::vector<sockaddr_storage> Addresses);
  // Starts attempts until one is under way or no address is left; then fails when nothing runs.
  void StartNext();
  void AttemptReady(int Fd, unsigned Bits);
  void AttemptFailed(const std::string& Address, int Error);
  void Fail(int Code);
  void ReportLater(std::function<void()> Report);
  void StopAttempts();
  void StopLookup();

  TEventQueue& FQueue;
  TState FState = TState::Idle;
  std::string FHost;
  std::uint16_t FPort = 0;
  std::vector<sockaddr_storage> FAddresses;
  std::size_t FNext = 0;
  std::vector<TAttempt> FAttempts;
  TEventQueue::TId FSpacingTimer = 0;
  TResolveCancel FCancelLookup;
  std::string FFailureText;
  int FFailureCode = 0;
  int FLookupError = 0;
  std::string FConnectedAddress;
  // Expires with the connector or at Cancel, so that work still queued finds it gone.
  std::shared_ptr<char> FAlive = std::make_shared<char>();
};
