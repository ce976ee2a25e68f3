#pragma once

#include <string>

// How a mailbox command ended. The commands fill it; the window and the command line build
// their error texts and exit codes from it, never from a text shown to the user.
struct TCommandResult {
  enum class TOutcome {
    // The server confirmed the end of the session (and with it every removal).
    Completed,
    // The user cancelled or the window closed: the connection was closed without a commit.
    Cancelled,
    // See Failure.
    Failed,
  };
  enum class TFailure {
    None,
    // The settings name no host: nothing was tried.
    NoHost,
    // The server's name does not resolve.
    UnknownHost,
    // No connection could be made; the status text says why.
    NotConnected,
    // The connection could not be secured as the settings ask; the password was not sent.
    NotSecured,
    // The server refused the account name or password.
    LoginRefused,
    // The session died or the server refused what the command needs: closed without a commit
    // (unless CommitSent says the commit had gone out).
    Stopped,
  };

  TOutcome Outcome = TOutcome::Completed;
  TFailure Failure = TFailure::None;
  // The command, as the error text names it: "The cleaning run".
  std::string Command;
  // What failed, for the user: "the connection was closed while waiting for the answer to
  // TOP 2".
  std::string Reason;
  // The server command whose answer was awaited when it failed; empty when none.
  std::string InFlight;
  // The commit had gone out when the command failed: what the server removed is not known.
  bool CommitSent = false;
  // The server confirmed the removal before the end failed.
  bool RemovalConfirmed = false;
  // Messages recognised and marked for removal.
  int Found = 0;
  // Messages the server confirmed as removed.
  int Removed = 0;

  bool Completed() const { return Outcome == TOutcome::Completed; }
  bool Cancelled() const { return Outcome == TOutcome::Cancelled; }
  bool Failed() const { return Outcome == TOutcome::Failed; }
};

// The text of the error box for a failed command; empty when the failure shows none (the status
// text and the notices already said it: no host, no connection, a refused login).
std::string ErrorText(const TCommandResult& Result);
