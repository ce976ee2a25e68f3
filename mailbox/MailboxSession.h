#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How the connection to the mail server is secured: not at all, TLS from the first byte, or
// TLS begun by a command right after the greeting (STLS, STARTTLS).
enum class TConnectionSecurity { None, ImplicitTls, StartTls };

// Where the mailbox is and who signs in; given to a session before it connects.
struct TMailboxAccount {
  // A name, a dotted IPv4 address or an IPv6 address (without brackets), as the user typed it:
  // the server's certificate must be issued for exactly this.
  std::string Host;
  int Port = 110;
  TConnectionSecurity Security = TConnectionSecurity::None;
  std::string User;
  std::string Password;
  // Longest time one exchange may take, from its command to its answer's end; 0 waits without
  // limit.
  int TimeOutSeconds = 60;
};

// Why the last operation of a session did not succeed.
struct TSessionFailure {
  enum class TKind {
    // Nothing failed.
    None,
    // The server said no to the last request; the connection is still in step and may go on.
    Refused,
    // The server's name does not resolve to any address.
    UnknownHost,
    // No connection was made: the address refused or did not answer, or the greeting failed.
    NotConnected,
    // The connection could not be secured as the account asks; nothing of the account was sent.
    NotSecured,
    // The connection died or its answers went out of step; it was closed and nothing more is
    // sent on it, so nothing is committed.
    Lost,
    // The session was abandoned on purpose (cancel, the window closing).
    Abandoned,
  };
  TKind Kind = TKind::None;
  // For the user, e.g. "the connection was closed while waiting for the answer to TOP 2",
  // "connection refused by 127.0.0.1 port 110"; empty for None.
  std::string Reason;
  // The command whose answer was awaited when it failed ("TOP 2", "QUIT"); empty when none.
  std::string InFlight;
  // The commit had gone out when the session failed: whether the server removed anything is
  // not known.
  bool CommitSent = false;
  // The server confirmed the removal itself before the session failed (a mailbox that removes
  // before it signs off): the removed messages are gone even though the end failed.
  bool RemovalConfirmed = false;
};

// The mailbox as the commands see it, whatever protocol reaches it. Each operation looks
// blocking to its caller: it waits for the server's answer while the thread's event queue keeps
// running, so that input, Cancel (through Abandon) and timers are handled meanwhile.
//
// Messages are numbered 1 to MessageCount() in the order of this session's listing. A number
// holds only for this session; MessageKey gives an identity that holds across sessions.
//
// Nothing marked for removal leaves the mailbox before Commit, and a session that failed or was
// abandoned never commits: a false result on a session that is no longer Alive() means that
// nothing more will be sent on it.
class TMailboxSession {
public:
  virtual ~TMailboxSession() = default;

  virtual void SetAccount(const TMailboxAccount& Account) = 0;

  // Connects, reads the greeting and secures the connection as the account asks. False, with
  // Failure() saying why, when any of it fails; the connection is then closed.
  virtual bool Connect() = 0;
  // Whether the connection is secured by TLS.
  virtual bool Secured() const = 0;
  // Signs in. False on a refusal (Refused: the session may still be ended politely with
  // Commit, which then removes nothing) or a lost connection.
  virtual bool Login() = 0;
  // Reads the message count and sizes of the mailbox.
  virtual bool ReadListing() = 0;
  // 0 for an empty mailbox; -1 while no listing was read.
  virtual int MessageCount() const = 0;
  // The size of message Number in octets, as the server counts it; 0 outside the listing.
  virtual std::int64_t MessageSize(int Number) const = 0;

  // The messages whose headers will be taken next, in this order, each once. The session may
  // ask for them ahead of time. A later TakeHeader must follow this order.
  virtual void PlanHeaders(std::vector<int> Numbers) = 0;
  // The header of message Number (its lines, each ending in CR LF), never its body. Number must
  // be the next planned one, or any number when no plan is left. False: refused (Alive) or lost.
  virtual bool TakeHeader(int Number, std::string& HeaderText) = 0;
  // An identity of message Number that holds across sessions (the server's unique id); false
  // when the server gives none.
  virtual bool MessageKey(int Number, std::string& Key) = 0;
  // The number that a key from MessageKey (of any session) names in this session; -1 when the
  // message is gone or the key cannot be checked here. Hint is the number the message had when
  // the key was taken.
  virtual int FindByKey(const std::string& Key, int Hint) = 0;

  // Marks message Number for removal at Commit. The server's refusal of a mark may be known
  // only later: TakeRefusedRemovals gives the numbers refused so far.
  virtual void MarkForRemoval(int Number) = 0;
  virtual std::vector<int> TakeRefusedRemovals() = 0;

  // Removes what was marked and ends the session; true only when the server confirmed it.
  virtual bool Commit() = 0;
  // How many messages the server confirmed as removed at the last Commit.
  virtual int RemovedCount() const = 0;
  // What the user should know about how the removal was done (for instance that the server
  // removes the messages only when the mailbox is next expunged); empty when nothing.
  virtual std::string CommitNote() const = 0;
  // Closes the connection at once without committing anything. Safe at any time, also from an
  // event handler while another operation waits.
  virtual void Abandon() = 0;

  // Connected and in step.
  virtual bool Alive() const = 0;
  virtual const TSessionFailure& Failure() const = 0;
};
