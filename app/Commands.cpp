#include "app/Commands.h"

#include "app/BusyGuard.h"
#include "app/DisplayText.h"
#include "app/MailboxSessionFactory.h"
#include "app/ProgressGuard.h"
#include "app/RelayAddress.h"
#include "app/WormRule.h"
#include "mail/StrUtils.h"
#include "platform/Exception.h"
#include "platform/ShortDate.h"
#include "settings/SecretServiceKeyring.h"
#include "settings/SettingsPassword.h"

#include <map>

namespace {

const char* const CleaningRun = "The cleaning run";
const char* const Listing = "The listing";
const char* const DeletingChecked = "Deleting the selected emails";
const char* const ListRefused = "the server refused the message list";
const char* const CommitRefused = "the server refused to end the session";

// Sets a flag for as long as the command that set it runs, however it ends.
class TFlagGuard {
public:
  explicit TFlagGuard(bool& Flag) : FFlag(Flag) { FFlag = true; }
  ~TFlagGuard() { FFlag = false; }
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

private:
  bool& FFlag;
};

// The design's "Not connected." with the reason after it, so that a typo can be told from a
// firewall: "Not connected. Connection refused by 127.0.0.1 port 110."
std::string NotConnectedText(std::string Reason) {
  if (Reason.empty())
    return "Not connected.";
  if (Reason[0] >= 'a' && Reason[0] <= 'z')
    Reason[0] = static_cast<char>(Reason[0] - 'a' + 'A');
  if (Reason.back() != '.')
    Reason += '.';
  return "Not connected. " + Reason;
}

} // namespace

struct TCommands::TRun {
  // Taken when the command starts: OK in the settings dialog meanwhile applies to the next one.
  const TMailSettings Settings;
  TCommandResult Result;
  // The command has ended: Result says how, and the session is closed.
  bool Ended = false;
};

TCommands::TCommands(TUserInterface& UI, TEventQueue& Queue, std::string SettingsFile,
                     std::shared_ptr<TPasswordKeyring> Keyring)
    : FormatDate(FormatShortDate), FUI(UI), FQueue(Queue), FSettingsFile(std::move(SettingsFile)),
      FKeyring(Keyring ? std::move(Keyring) : std::make_shared<TSecretServiceKeyring>()),
      FSessionFactory(MakeMailboxSession), FIdentity(FMessage), FRelayLookup(Queue),
      FDisinfection([this](const std::string& Text) { Notice(Text); }, WinePrefixDirectory(),
                    std::make_shared<TToolHelp>(), &Queue) {
  FRelayLookup.OnDnsLookupDone = [this](TObject*, std::uint16_t Error) { RelayLookupDone(Error); };
}

TCommands::~TCommands() = default;

void TCommands::LoadStoredSettings() {
  FCancelled = false;
  TMailSettings Settings;
  ApplySettings(LoadSettingsWithPassword(FSettingsFile, *FKeyring, Settings) ? Settings
                                                                             : TMailSettings{});
}

void TCommands::CloseDown() {
  FClosing = true;
  // The session goes first: whatever happens next, nothing of it may be committed.
  try {
    if (FSession)
      FSession->Abandon();
  } catch (...) {
  }
  try {
    FRelayLookup.StopDnsLookup();
  } catch (...) {
  }
  FLookupPending = false;
}

void TCommands::Cancel() {
  FCancelled = true;
  if (FRunning && FSession)
    FSession->Abandon();
}

void TCommands::OpenSettings() {
  FUI.ShowSettingsDialog();
}

void TCommands::ApplySettings(const TMailSettings& Settings) {
  FSettings = Settings;
}

TDisinfection::TOutcome TCommands::Disinfect() {
  return FDisinfection.Disinfect();
}

void TCommands::Notice(const std::string& Text) {
  if (!FClosing)
    FUI.ShowNotice(Text);
}

std::string TCommands::SafeSubject() {
  try {
    return FMessage.GetSubject();
  } catch (const Exception&) {
    return std::string();
  }
}

std::string TCommands::SafeFrom() {
  try {
    return FMessage.GetFrom();
  } catch (const Exception&) {
    return std::string();
  }
}

void TCommands::StartSession(TRun& Run) {
  if (FSession)
    FSession->Abandon();
  FSession = FSessionFactory(Run.Settings, FQueue);
  TMailboxAccount Account;
  Account.Host = Run.Settings.Host;
  Account.Port = Run.Settings.Port;
  Account.Security =
      Run.Settings.Security == TMailSecurity::SslTls     ? TConnectionSecurity::ImplicitTls
      : Run.Settings.Security == TMailSecurity::StartTls ? TConnectionSecurity::StartTls
                                                         : TConnectionSecurity::None;
  Account.User = Run.Settings.User;
  Account.Password = Run.Settings.Password;
  Account.TimeOutSeconds = FTimeOut;
  FSession->SetAccount(Account);
}

TCommandResult TCommands::Guarded(TRun& Run, const std::function<TCommandResult()>& Body) {
  try {
    return Body();
  } catch (...) {
    // Nothing half-done may be committed on the server: close without a commit. Closing the
    // window ends the command quietly; anything else reaches the window's error box.
    FLookupPending = false;
    if (FSession)
      FSession->Abandon();
    if (!FClosing)
      throw;
    Run.Result.Outcome = TCommandResult::TOutcome::Cancelled;
    return Run.Result;
  }
}

bool TCommands::StopRequested(TRun& Run) {
  if (Run.Ended)
    return true;
  if (!FCancelled && !FClosing)
    return false;
  FSession->Abandon();
  Run.Result.Outcome = TCommandResult::TOutcome::Cancelled;
  Run.Ended = true;
  return true;
}

void TCommands::EndFailed(TRun& Run, const std::string& Reason) {
  const TSessionFailure& Failure = FSession->Failure();
  TCommandResult& R = Run.Result;
  R.Outcome = TCommandResult::TOutcome::Failed;
  R.Failure = TCommandResult::TFailure::Stopped;
  R.Reason = Reason.empty() ? Failure.Reason : Reason;
  R.InFlight = Failure.InFlight;
  R.CommitSent = Failure.CommitSent;
  R.RemovalConfirmed = Failure.RemovalConfirmed;
  FSession->Abandon();
  Run.Ended = true;
}

bool TCommands::Commit(TRun& Run) {
  if (FSession->Commit()) {
    Run.Result.Removed = FSession->RemovedCount();
    return true;
  }
  const TSessionFailure& Failure = FSession->Failure();
  // A server that confirmed the removal itself and then failed to sign off has removed what
  // was marked: that is the outcome the user must hear, even after a cancel.
  if (Failure.RemovalConfirmed) {
    Run.Result.Removed = FSession->RemovedCount();
    Run.Result.RemovalConfirmed = true;
    FSession->Abandon();
    return true;
  }
  // Once the commit went out, a cancel no longer means that nothing was removed.
  if ((FClosing || !Failure.CommitSent) && StopRequested(Run))
    return false;
  // A refusal on a live connection is told in the session's words when it has them.
  const bool Refused = FSession->Alive() || Failure.Kind == TSessionFailure::TKind::Refused;
  std::string Reason;
  if (FCancelled)
    Reason = "it was cancelled while the server was removing the marked emails";
  else if (Refused)
    Reason = Failure.Reason.empty() ? std::string(CommitRefused) : Failure.Reason;
  EndFailed(Run, Reason);
  return false;
}

void TCommands::EndRefusedLogin(TRun& Run) {
  Run.Result.Outcome = TCommandResult::TOutcome::Failed;
  Run.Result.Failure = TCommandResult::TFailure::LoginRefused;
  Run.Result.Reason = FSession->Failure().Reason;
  if (!FSession->Commit())
    FSession->Abandon();
  Run.Ended = true;
}

bool TCommands::OpenMailbox(TRun& Run, TOpening Shown) {
  using TKind = TSessionFailure::TKind;
  TCommandResult& R = Run.Result;
  StartSession(Run);
  if (Shown == TOpening::Full)
    FUI.SetStatusText("Connecting.");
  if (!FSession->Connect()) {
    if (StopRequested(Run))
      return false;
    const TSessionFailure& Failure = FSession->Failure();
    R.Outcome = TCommandResult::TOutcome::Failed;
    R.Reason = Failure.Reason;
    R.Failure = Failure.Kind == TKind::NotSecured    ? TCommandResult::TFailure::NotSecured
                : Failure.Kind == TKind::UnknownHost ? TCommandResult::TFailure::UnknownHost
                                                     : TCommandResult::TFailure::NotConnected;
    FSession->Abandon();
    Run.Ended = true;
    // The design's text stays; the reason comes after it, so that a typo can be told from a
    // firewall.
    if (Shown == TOpening::Full || R.Failure != TCommandResult::TFailure::NotConnected)
      FUI.SetStatusText(NotConnectedText(R.Reason));
    return false;
  }
  if (Shown != TOpening::Quiet)
    FUI.SetStatusText(FSession->Secured() ? "Connected (TLS)." : "Connected.");
  if (!FSession->Login()) {
    if (StopRequested(Run))
      return false;
    if (!FSession->Alive()) {
      EndFailed(Run);
      return false;
    }
    if (Shown == TOpening::Full)
      FUI.SetStatusText("Login failure. Settings need to be revised.");
    EndRefusedLogin(Run);
    return false;
  }
  if (!FSession->ReadListing()) {
    if (StopRequested(Run))
      return false;
    EndFailed(Run, FSession->Alive() ? ListRefused : "");
    return false;
  }
  if (Shown != TOpening::Quiet)
    FUI.SetStatusText("Login successful.");
  return true;
}

bool TCommands::TakeHeader(TRun& Run, int Number) {
  std::string Header;
  if (FSession->TakeHeader(Number, Header)) {
    FMessage.Reset();
    FMessage.SetHeaderText(Header);
    return true;
  }
  // A refused fetch on a live session is no header; the model still holds the previous
  // message, which must never stand for this one.
  if (!StopRequested(Run) && !FSession->Alive())
    EndFailed(Run);
  return false;
}

TUserInterface::TRow TCommands::AddMessageRow(TRun& Run, int Number, bool Fetched,
                                              const std::string& Subject) {
  TUserInterface::TRow Row = FUI.AddRow();
  FUI.AddCell(Row, std::to_string(Number));
  FUI.AddCell(Row, Fetched ? DisplayText(SafeFrom()) : std::string());
  FUI.AddCell(Row, DisplayText(Subject));
  FUI.AddCell(Row, Fetched ? FormatDate(FMessage.GetDate()) : std::string());
  FUI.AddCell(Row, std::to_string(FSession->MessageSize(Number)));
  FUI.SetRowKey(Row, FIdentity.Key(*FSession, Number, Fetched));
  if (!Run.Ended && !FSession->Alive() && !StopRequested(Run))
    EndFailed(Run);
  return Row;
}

// The cleaning run ends in one of three ways:
//   Completed - the server confirmed the end (POP3: QUIT answered "+OK"): "No virused email
//               found." or the removal notice, only now, since only the end commits;
//   Cancelled - the user's cancel closed the connection without a commit: the cancel notice;
//   Failed    - no connection, a refused login (status texts as designed), or the session died
//               or the server refused what the run needs: closed without a commit.
TCommandResult TCommands::CleanMailbox(TRemoval Removal) {
  FUI.SetCleanButtonEnabled(false);
  FUI.ClearRows();
  FUI.SetBusyCursor(true);
  TBusyGuard Restore(FUI);
  FCancelled = false;
  TRun Run{FSettings, {}};
  Run.Result.Command = CleaningRun;
  if (Run.Settings.Host.empty()) {
    Notice("Modify the settings first according your email account information.");
    Run.Result.Outcome = TCommandResult::TOutcome::Failed;
    Run.Result.Failure = TCommandResult::TFailure::NoHost;
    return Run.Result;
  }
  TFlagGuard Running(FRunning);
  TProgressGuard Progress(FUI);
  auto Finish = [&]() -> TCommandResult {
    if (Run.Result.Cancelled())
      Notice("Operation was canceled. No emails were deleted.");
    return Run.Result;
  };
  return Guarded(Run, [&] {
    if (!OpenMailbox(Run, TOpening::Full))
      return Finish();
    const TWormRule Rule(Run.Settings.FilterText);
    const int Count = FSession->MessageCount();
    FUI.SetCountText("Total messages:" + std::to_string(Count));
    std::vector<int> Candidates;
    for (int I = 1; I <= Count; ++I)
      if (Rule.NeedsHeader(FSession->MessageSize(I)))
        Candidates.push_back(I);
    FSession->PlanHeaders(std::move(Candidates));
    // The status tail of every message marked, for the notice of a refusal.
    std::map<int, std::string> MarkedTails;
    auto ReportRefusedRemovals = [&] {
      for (int Number : FSession->TakeRefusedRemovals())
        Notice("Cannot delete no:" + MarkedTails[Number]);
    };
    for (int I = 1; I <= Count; ++I) {
      FUI.PumpEvents();
      if (StopRequested(Run))
        return Finish();
      ReportRefusedRemovals();
      FUI.SetProgress(I, Count);
      const std::int64_t Size = FSession->MessageSize(I);
      std::string Subject;
      if (Rule.NeedsHeader(Size) && TakeHeader(Run, I))
        Subject = SafeSubject();
      if (Run.Ended)
        return Finish();
      const std::string Tail = std::to_string(I) + ": Subject:" + DisplayText(Subject) +
                               "; Size:" + std::to_string(Size);
      FUI.SetStatusText("Skipping Message No:" + Tail);
      if (!Rule.Matches(Size, Subject))
        continue;

      FUI.SetStatusText(
          (Removal == TRemoval::DryRun ? "Would delete Message No: " : "Deleting Message No: ") +
          Tail);
      AddMessageRow(Run, I, true, Subject);
      if (StopRequested(Run))
        return Finish();
      // A recognised message that the user was not shown is not removed.
      if (!FUI.RowsShown()) {
        EndFailed(Run, "the list of recognised emails could not be written out");
        return Finish();
      }
      ++Run.Result.Found;
      if (Removal == TRemoval::DryRun)
        continue;
      MarkedTails[I] = Tail;
      FSession->MarkForRemoval(I);
      if (StopRequested(Run))
        return Finish();
      if (!FSession->Alive()) {
        EndFailed(Run);
        return Finish();
      }
      ReportRefusedRemovals();
    }
    FUI.PumpEvents();
    if (StopRequested(Run))
      return Finish();
    if (!Commit(Run))
      return Finish();
    ReportRefusedRemovals();
    if (Run.Result.Found == 0)
      Notice("No virused email found.");
    FUI.SetStatusText("Done.");
    if (Removal == TRemoval::DryRun) {
      if (Run.Result.Found > 0)
        Notice("Dry run: " + std::to_string(Run.Result.Found) +
               " recognised emails would have been deleted. No emails were deleted.");
      return Run.Result;
    }
    if (Run.Result.Found > 0)
      Notice("Detected viruses were removed from server.");
    const std::string Note = FSession->CommitNote();
    if (!Note.empty())
      Notice(Note);
    return Run.Result;
  });
}

TCommandResult TCommands::ListMailbox() {
  TProgressGuard Progress(FUI);
  TRun Run{FSettings, {}};
  Run.Result.Command = Listing;
  TFlagGuard Running(FRunning);
  FCancelled = false;
  return Guarded(Run, [&] {
    if (!OpenMailbox(Run, TOpening::Quiet))
      return Run.Result;
    const int Count = FSession->MessageCount();
    std::vector<int> Numbers;
    for (int I = 1; I <= Count; ++I)
      Numbers.push_back(I);
    FSession->PlanHeaders(std::move(Numbers));
    for (int I = 1; I <= Count; ++I) {
      if (StopRequested(Run))
        return Run.Result;
      FUI.SetProgress(I, Count);
      const bool Fetched = TakeHeader(Run, I);
      if (Run.Ended)
        return Run.Result;
      if (Fetched)
        FHeaderLines = FMessage.Header();
      else
        FHeaderLines.clear();
      FCurrentRow = AddMessageRow(Run, I, Fetched, Fetched ? SafeSubject() : std::string());
      if (Run.Ended)
        return Run.Result;

      std::string QueryName;
      if (!RelayQueryName(FHeaderLines, BlocklistZone, QueryName))
        continue;
      FLookupPending = true;
      FRelayLookup.DnsLookup(QueryName);
      while (FLookupPending && !FClosing) {
        FUI.PumpEvents();
        if (FLookupPending && !FClosing)
          FQueue.WaitForEvents();
      }
    }
    if (StopRequested(Run))
      return Run.Result;
    Commit(Run);
    return Run.Result;
  });
}

void TCommands::RelayLookupDone(std::uint16_t Error) {
  if (!FClosing && FCurrentRow >= 0 && FCurrentRow < FUI.RowCount())
    FUI.AddCell(FCurrentRow, Error == 0 ? "SPAM" : "");
  FLookupPending = false;
}

TCommandResult TCommands::DeleteCheckedMessages() {
  TRun Run{FSettings, {}};
  Run.Result.Command = DeletingChecked;
  TFlagGuard Running(FRunning);
  FCancelled = false;
  return Guarded(Run, [&] {
    if (!OpenMailbox(Run, TOpening::Connected)) {
      // A connection or login that failed ends as the design has it: "Done.".
      if (!Run.Result.Cancelled() &&
          (Run.Result.Failure == TCommandResult::TFailure::NotConnected ||
           Run.Result.Failure == TCommandResult::TFailure::LoginRefused))
        FUI.SetStatusText("Done.");
      return Run.Result;
    }
    for (int Row = 0; Row < FUI.RowCount(); ++Row) {
      if (StopRequested(Run))
        return Run.Result;
      if (!FUI.IsRowChecked(Row))
        continue;
      const int Listed = StrToInt(FUI.GetCell(Row, 0));
      // Message numbers may change between sessions: a stale row may now name another
      // message, which must not be removed in its place.
      const int Number = FIdentity.Locate(*FSession, FUI.GetRowKey(Row), Listed);
      if (!FSession->Alive()) {
        if (!StopRequested(Run))
          EndFailed(Run);
        return Run.Result;
      }
      if (Number < 1) {
        FUI.SetStatusText("Skipping Message " + std::to_string(Listed) +
                          ": it is no longer the message listed");
        continue;
      }
      FUI.SetStatusText("Deleting Message " + std::to_string(Listed));
      // A refusal shows nothing here; with pipelining the answer is read before the end.
      FSession->MarkForRemoval(Number);
      if (StopRequested(Run))
        return Run.Result;
      if (!FSession->Alive()) {
        EndFailed(Run);
        return Run.Result;
      }
      ++Run.Result.Found;
      FSession->TakeRefusedRemovals();
    }
    if (!Commit(Run))
      return Run.Result;
    FUI.SetStatusText("Done.");
    // Messages a server keeps, flagged, until its next expunge would show again in the next
    // listing: the user must hear why.
    const std::string Note = FSession->CommitNote();
    if (!Note.empty())
      Notice(Note);
    return Run.Result;
  });
}
