#include "app/Form1.h"

#include "app/BusyGuard.h"
#include "app/DisplayText.h"
#include "app/ProgressGuard.h"
#include "app/RelayAddress.h"
#include "mail/StrUtils.h"
#include "net/TcpSocket.h"
#include "platform/Exception.h"
#include "platform/ShortDate.h"
#include "settings/SettingsFile.h"

#include <algorithm>
#include <map>

namespace {

// Subject markers of the worm's mails, in the order they are tested.
const char* const Markers[] = {
    "Re: That movie",        "Re: Wicked screensaver",
    "Re: Your application",  "Re: Approved",
    "Re: My details",        "Re: Details",
    "Your details",          "Thank you!",
    "Mail delivery failed:",
};

constexpr int BandLow = 90000;
constexpr int BandHigh = 120000;

bool HasMarker(const std::string& Subject) {
  return std::any_of(std::begin(Markers), std::end(Markers),
                     [&](const char* M) { return Subject.find(M) != std::string::npos; });
}

const char* const CleaningRun = "The cleaning run";
const char* const Listing = "The listing";
const char* const DeletingSelected = "Deleting the selected emails";
const char* const ListRefused = "the server refused the message list";
const char* const QuitRefused = "the server refused QUIT";

// Clears a flag when the command that set it ends, however it ends.
class TFlagGuard {
public:
  explicit TFlagGuard(bool& Flag) : FFlag(Flag) { FFlag = true; }
  ~TFlagGuard() { FFlag = false; }
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

private:
  bool& FFlag;
};

} // namespace

TForm1::TForm1(TUserInterface& UI, TEventQueue& Queue, std::string SettingsFile)
    : FormatDate(FormatShortDate), Pop3Session1(Queue), LookupSocket1(Queue), FUI(UI),
      FQueue(Queue), FSettingsFile(std::move(SettingsFile)),
      FDisinfection([this](const std::string& Text) { Notice(Text); }, WinePrefixDirectory(),
                    std::make_shared<TToolHelp>(), &Queue),
      FIdentity(Pop3Session1, MailMessage1) {
  Pop3Session1.Port = 110;
  Pop3Session1.SetTimeOut(60);
  Pop3Session1.DeleteOnRetrieve = false;
  Pop3Session1.MailMessage = &MailMessage1;
  LookupSocket1.OnDnsLookupDone = [this](TObject* Sender, std::uint16_t Error) {
    LookupSocket1DnsLookupDone(Sender, Error);
  };
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
  FCancelled = false;
  TMailSettings Settings;
  if (LoadSettings(FSettingsFile, Settings))
    ApplySettings(Settings);
  else
    ApplySettings(TMailSettings{});
}

void TForm1::FormClose() {
  FClosing = true;
  // The session goes first: whatever happens next, nothing of it may be committed.
  try {
    Pop3Session1.Abort();
  } catch (...) {
  }
  try {
    LookupSocket1.StopDnsLookup();
  } catch (...) {
  }
  LookupPending = false;
}

void TForm1::btnCancelClick() {
  FCancelled = true;
  if (FRunning)
    Pop3Session1.Abort();
}

void TForm1::Settings1Click() {
  FUI.ShowSettingsDialog();
}

void TForm1::ApplySettings(const TMailSettings& Settings) {
  FHost = Settings.Host;
  FUser = Settings.User;
  FPassword = Settings.Password;
  FFilterText = Settings.FilterText;
  // The connection's security and port belong to the session, as its port always did.
  switch (Settings.Security) {
  case TMailSecurity::None:
    Pop3Session1.Security = TPop3Session::scNone;
    break;
  case TMailSecurity::SslTls:
    Pop3Session1.Security = TPop3Session::scImplicitTls;
    break;
  case TMailSecurity::StartTls:
    Pop3Session1.Security = TPop3Session::scStartTls;
    break;
  }
  Pop3Session1.Port = Settings.Port;
}

void TForm1::btnDisinfectClick() {
  FDisinfection.btnDisinfectClick();
}

bool TForm1::ConnectSession() {
  Pop3Session1.Host = FHost;
  Pop3Session1.UserName = FUser;
  Pop3Session1.Password = FPassword;
  if (Pop3Session1.Connect())
    return true;
  // A refused greeting leaves the connection open, and an open connection makes every later
  // Connect fail: close it. Nothing was logged in, so nothing is lost.
  Pop3Session1.Abort();
  // A connection that could not be secured as asked is never used: the user must know why.
  if (!Pop3Session1.SecurityFailureText().empty()) {
    FUI.SetStatusText("Not connected.");
    throw Exception(Pop3Session1.SecurityFailureText() + ". The password was not sent");
  }
  // A host name that does not resolve is a settings error, reported as the lookup's own.
  if (Pop3Session1.Conversation().ClientSocket->LookupError() != 0) {
    FUI.SetStatusText("Not connected.");
    throw ESocketError(Pop3Session1.Conversation().ClientSocket->ConnectFailureText());
  }
  return false;
}

std::string TForm1::ConnectedText() const {
  return Pop3Session1.Secured() ? "Connected (TLS)." : "Connected.";
}

void TForm1::Notice(const std::string& Text) {
  if (!FClosing)
    FUI.ShowNotice(Text);
}

std::string TForm1::SafeSubject() {
  try {
    return MailMessage1.GetSubject();
  } catch (const Exception&) {
    return std::string();
  }
}

std::string TForm1::SafeFrom() {
  try {
    return MailMessage1.GetFrom();
  } catch (const Exception&) {
    return std::string();
  }
}

bool TForm1::SessionAlive() const {
  return Pop3Session1.Connected() && Pop3Session1.InStep();
}

void TForm1::EndFailed(const std::string& Command, const std::string& Reason) {
  const bool QuitSent = Reason == QuitRefused || Pop3Session1.FailureText().ends_with(" QUIT");
  std::string What = Reason.empty() ? Pop3Session1.FailureText() : Reason;
  if (What.empty())
    What = "the connection to the server was lost";
  Pop3Session1.Abort();
  if (FClosing)
    return;
  // Before QUIT nothing marked is ever removed; once QUIT went out, only its "+OK" would tell.
  throw Exception(Command + " stopped: " + What +
                  (QuitSent ? ". The server did not confirm that any email was deleted."
                            : ". No emails were deleted."));
}

void TForm1::QuitOrFail(const std::string& Command) {
  if (Pop3Session1.Quit())
    return;
  EndFailed(Command, SessionAlive() ? QuitRefused : "");
}

TUserInterface::TRow TForm1::AddMessageRow(int Number, bool Fetched, const std::string& Subject) {
  TUserInterface::TRow Row = FUI.AddRow();
  FUI.AddCell(Row, std::to_string(Number));
  FUI.AddCell(Row, Fetched ? DisplayText(SafeFrom()) : std::string());
  FUI.AddCell(Row, DisplayText(Subject));
  FUI.AddCell(Row, Fetched ? FormatDate(MailMessage1.GetDate()) : std::string());
  FUI.AddCell(Row, std::to_string(Pop3Session1.MessageSize(Number)));
  return Row;
}

// The cleaning run ends in one of three ways:
//   Completed - QUIT answered "+OK": "No virused email found." or the removal notice, then
//               only now, since only QUIT commits the deletions;
//   Cancelled - the user's cancel closed the connection without QUIT: the cancel notice alone;
//   Failed    - the session died or the server refused what the run needs: closed without QUIT,
//               and the error box says what failed.
// A refused login keeps its status text and its QUIT (nothing was marked).
void TForm1::btnListTarvoClick() {
  FUI.SetCleanButtonEnabled(false);
  FUI.ClearRows();
  FUI.SetBusyCursor(true);
  TBusyGuard Restore(FUI);
  FCancelled = false;
  if (FHost.empty()) {
    Notice("Modify the settings first according your email account information.");
    return;
  }
  TFlagGuard Running(FRunning);
  // True when the user cancelled or the window closes: the run ends there without QUIT.
  auto Stopped = [this] {
    if (!FCancelled && !FClosing)
      return false;
    Pop3Session1.Abort();
    Notice("Operation was canceled. No emails were deleted.");
    return true;
  };

  TProgressGuard Progress(FUI);
  try {
    FUI.SetStatusText("Connecting.");
    if (!ConnectSession()) {
      if (!Stopped())
        FUI.SetStatusText("Not connected.");
      return;
    }
    FUI.SetStatusText(ConnectedText());
    if (!Pop3Session1.Login()) {
      if (Stopped())
        return;
      if (!SessionAlive())
        EndFailed(CleaningRun);
      FUI.SetStatusText("Login failure. Settings need to be revised.");
      if (!Pop3Session1.Quit())
        Pop3Session1.Abort();
      return;
    }
    if (!Pop3Session1.ListingRead()) {
      if (Stopped())
        return;
      EndFailed(CleaningRun, SessionAlive() ? ListRefused : "");
    }
    FUI.SetStatusText("Login successful.");
    int Found = 0;
    const int Count = Pop3Session1.MessageCount();
    FUI.SetCountText("Total messages:" + std::to_string(Count));
    // The headers the run will read, so that a pipelining server gets their TOPs ahead.
    std::vector<int> Candidates;
    for (int I = 1; I <= Count; ++I) {
      const int Size = Pop3Session1.MessageSize(I);
      if ((Size > BandLow && Size < BandHigh) || !FFilterText.empty())
        Candidates.push_back(I);
    }
    // Rows need keys only when there are candidates; the listing then comes with the headers.
    if (!Candidates.empty())
      Pop3Session1.PrefetchUniqueIds();
    Pop3Session1.PlanHeaders(std::move(Candidates), 0);
    // The status tail of every message whose DELE went out, for the notice of a refusal.
    std::map<int, std::string> DeleteTails;
    auto ReportRefusedDeletes = [&] {
      for (int Number : Pop3Session1.TakeRefusedDeletes())
        Notice("Cannot delete no:" + DeleteTails[Number]);
    };
    for (int I = 1; I <= Count; ++I) {
      FUI.PumpEvents();
      if (Stopped())
        return;
      ReportRefusedDeletes();
      FUI.SetProgress(I, Count);
      const int Size = Pop3Session1.MessageSize(I);
      const bool InBand = Size > BandLow && Size < BandHigh;
      std::string Subject;
      if (InBand || !FFilterText.empty()) {
        // A refused fetch on a live session counts as the empty subject; the model still holds
        // the previous message, which must never judge this one.
        if (Pop3Session1.RetrieveHeader(I, 0))
          Subject = SafeSubject();
        else if (Stopped())
          return;
        else if (!SessionAlive())
          EndFailed(CleaningRun);
      }
      const std::string Tail = std::to_string(I) + ": Subject:" + DisplayText(Subject) +
                               "; Size:" + std::to_string(Size);
      FUI.SetStatusText("Skipping Message No:" + Tail);

      const bool MarkerMatch = HasMarker(Subject);
      const bool KeywordMatch =
          !FFilterText.empty() && Subject.find(FFilterText) != std::string::npos;
      if (!((InBand && MarkerMatch) || KeywordMatch))
        continue;

      FUI.SetStatusText("Deleting Message No: " + Tail);
      CurrentItem = AddMessageRow(I, true, Subject);
      FUI.SetRowKey(CurrentItem, FIdentity.Key(I, true));
      if (Stopped())
        return;
      if (!SessionAlive())
        EndFailed(CleaningRun);
      // With pipelining the reply is read later; a refusal is reported once it is known.
      DeleteTails[I] = Tail;
      Pop3Session1.QueueDelete(I);
      if (Stopped())
        return;
      if (!SessionAlive())
        EndFailed(CleaningRun);
      ReportRefusedDeletes();
      ++Found;
    }
    FUI.PumpEvents();
    if (Stopped())
      return;
    if (!Pop3Session1.WaitPipeline()) {
      if (Stopped())
        return;
      EndFailed(CleaningRun);
    }
    ReportRefusedDeletes();
    QuitOrFail(CleaningRun);
    if (Found == 0)
      Notice("No virused email found.");
    FUI.SetStatusText("Done.");
    if (Found > 0)
      Notice("Detected viruses were removed from server.");
  } catch (...) {
    // Nothing half-done may be committed on the server: close without QUIT.
    Pop3Session1.Abort();
    if (FClosing)
      return;
    throw;
  }
}

void TForm1::btnListAllClick() {
  TProgressGuard Progress(FUI);
  try {
    if (!ConnectSession())
      return;
    if (!Pop3Session1.Login()) {
      if (FClosing)
        return;
      if (!SessionAlive())
        EndFailed(Listing);
      if (!Pop3Session1.Quit())
        Pop3Session1.Abort();
      return;
    }
    if (!Pop3Session1.ListingRead())
      EndFailed(Listing, SessionAlive() ? ListRefused : "");
    const int Count = Pop3Session1.MessageCount();
    std::vector<int> Numbers;
    for (int I = 1; I <= Count; ++I)
      Numbers.push_back(I);
    if (Count > 0)
      Pop3Session1.PrefetchUniqueIds();
    Pop3Session1.PlanHeaders(std::move(Numbers), 0);
    for (int I = 1; I <= Count && !FClosing; ++I) {
      FUI.SetProgress(I, Count);
      const bool Fetched = Pop3Session1.RetrieveHeader(I, 0);
      if (!Fetched && !SessionAlive())
        EndFailed(Listing);
      if (Fetched)
        Memo1 = MailMessage1.Header();
      else
        Memo1.clear();
      CurrentItem = AddMessageRow(I, Fetched, Fetched ? SafeSubject() : std::string());
      FUI.SetRowKey(CurrentItem, FIdentity.Key(I, Fetched));
      if (!SessionAlive())
        EndFailed(Listing);

      std::string QueryName;
      if (!RelayQueryName(Memo1, BlocklistZone, QueryName))
        continue;
      LookupPending = true;
      LookupSocket1.DnsLookup(QueryName);
      while (LookupPending && !FClosing) {
        FUI.PumpEvents();
        if (LookupPending && !FClosing)
          FQueue.WaitForEvents();
      }
    }
    if (FClosing) {
      Pop3Session1.Abort();
      return;
    }
    QuitOrFail(Listing);
  } catch (...) {
    LookupPending = false;
    Pop3Session1.Abort();
    if (FClosing)
      return;
    throw;
  }
}

void TForm1::LookupSocket1DnsLookupDone(TObject*, std::uint16_t Error) {
  if (!FClosing && CurrentItem >= 0 && CurrentItem < FUI.RowCount())
    FUI.AddCell(CurrentItem, Error == 0 ? "SPAM" : "");
  LookupPending = false;
}

void TForm1::btnDeleteSelectedClick() {
  try {
    if (ConnectSession()) {
      FUI.SetStatusText(ConnectedText());
      if (Pop3Session1.Login()) {
        if (!Pop3Session1.ListingRead())
          EndFailed(DeletingSelected, SessionAlive() ? ListRefused : "");
        FUI.SetStatusText("Login successful.");
        for (int Row = 0; Row < FUI.RowCount(); ++Row) {
          if (FClosing) {
            Pop3Session1.Abort();
            return;
          }
          if (!FUI.IsRowChecked(Row))
            continue;
          const int Number = StrToInt(FUI.GetCell(Row, 0));
          // POP3 numbers messages afresh in every session: a stale row may now name another
          // message, which must not be deleted in its place.
          if (!FIdentity.StillSame(Number, FUI.GetRowKey(Row))) {
            if (!SessionAlive())
              EndFailed(DeletingSelected);
            FUI.SetStatusText("Skipping Message " + std::to_string(Number) +
                              ": it is no longer the message listed");
            continue;
          }
          FUI.SetStatusText("Deleting Message " + std::to_string(Number));
          // A refusal shows nothing here; with pipelining the reply is read before QUIT.
          Pop3Session1.QueueDelete(Number);
          if (!SessionAlive())
            EndFailed(DeletingSelected);
          Pop3Session1.TakeRefusedDeletes();
        }
        QuitOrFail(DeletingSelected);
        FUI.SetStatusText("Done.");
        return;
      }
      if (FClosing)
        return;
      if (!SessionAlive())
        EndFailed(DeletingSelected);
    }
    if (FClosing)
      return;
    FUI.SetStatusText("Done.");
    if (!Pop3Session1.Quit())
      Pop3Session1.Abort();
  } catch (...) {
    Pop3Session1.Abort();
    if (FClosing)
      return;
    throw;
  }
}
