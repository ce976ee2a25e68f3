#include "app/Form1.h"

#include "mail/StrUtils.h"
#include "platform/Exception.h"
#include "platform/ShortDate.h"
#include "settings/CommaText.h"
#include "settings/SettingsFile.h"

#include <algorithm>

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

bool AllDigits(const std::string& S) {
  return !S.empty() && std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// Hides the progress indicator however a run ends.
class TProgressEnd {
public:
  explicit TProgressEnd(TUserInterface& UI) : FUI(UI) {}
  ~TProgressEnd() { FUI.SetProgress(0, 0); }
  TProgressEnd(const TProgressEnd&) = delete;
  TProgressEnd& operator=(const TProgressEnd&) = delete;

private:
  TUserInterface& FUI;
};

const std::string UidlKey = "UIDL ";
const std::string HeaderKey = "HDR ";

} // namespace

TForm1::TForm1(TUserInterface& UI, TEventQueue& Queue, std::string SettingsFile)
    : FormatDate(FormatShortDate), Pop3Session1(Queue), LookupSocket1(Queue), FUI(UI),
      FQueue(Queue), FSettingsFile(std::move(SettingsFile)),
      FDisinfection([this](const std::string& Text) { Notice(Text); }, WinePrefixDirectory(),
                    std::make_shared<TToolHelp>(), &Queue) {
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
  LookupSocket1.StopDnsLookup();
  Pop3Session1.Abort();
}

void TForm1::btnCancelClick() {
  FCancelled = true;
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
  FUidl = TUidl::Unknown;
  if (Pop3Session1.Connect())
    return true;
  // A refused or silent greeting leaves the connection open, and an open connection makes
  // every later Connect fail: close it. Nothing was logged in, so nothing is lost.
  Pop3Session1.Abort();
  // A connection that could not be secured as asked is never used: the user must know why.
  if (!Pop3Session1.SecurityFailureText().empty()) {
    FUI.SetStatusText("Not connected.");
    throw Exception(Pop3Session1.SecurityFailureText() + ". The password was not sent");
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

std::string TForm1::HeaderFingerprint(int Number) {
  // Raw field values: they read the same in every session, decodable or not.
  return std::to_string(Pop3Session1.MessageSize(Number)) + "\n" +
         MailMessage1.GetFieldValue("From") + "\n" + MailMessage1.GetFieldValue("Subject") + "\n" +
         MailMessage1.GetFieldValue("Date") + "\n" + MailMessage1.GetFieldValue("Message-ID");
}

std::string TForm1::MessageKey(int Number, bool HeaderFetched) {
  if (FUidl != TUidl::Unsupported) {
    std::string Id;
    if (Pop3Session1.RetrieveUniqueId(Number, Id)) {
      FUidl = TUidl::Supported;
      return UidlKey + Id;
    }
    if (FUidl == TUidl::Unknown && Pop3Session1.LoggedIn())
      FUidl = TUidl::Unsupported;
  }
  return HeaderFetched ? HeaderKey + HeaderFingerprint(Number) : std::string();
}

bool TForm1::StillSameMessage(int Number, const std::string& Key) {
  if (Key.compare(0, UidlKey.size(), UidlKey) == 0) {
    std::string Id;
    return Pop3Session1.RetrieveUniqueId(Number, Id) && UidlKey + Id == Key;
  }
  if (Key.compare(0, HeaderKey.size(), HeaderKey) == 0) {
    if (Number < 1 || Number > Pop3Session1.MessageCount())
      return false;
    return Pop3Session1.RetrieveHeader(Number, 0) && HeaderKey + HeaderFingerprint(Number) == Key;
  }
  return false;
}

void TForm1::btnListTarvoClick() {
  FUI.SetCleanButtonEnabled(false);
  FUI.ClearRows();
  FUI.SetBusyCursor(true);
  FCancelled = false;
  if (FHost.empty()) {
    Notice("Modify the settings first according your email account information.");
    FUI.SetCleanButtonEnabled(true);
    FUI.SetBusyCursor(false);
    return;
  }

  TProgressEnd ProgressEnd(FUI);
  try {
    FUI.SetStatusText("Connecting.");
    if (!ConnectSession()) {
      FUI.SetStatusText("Not connected.");
    } else {
      FUI.SetStatusText(ConnectedText());
      if (!Pop3Session1.Login()) {
        FUI.SetStatusText("Login failure. Settings need to be revised.");
      } else {
        FUI.SetStatusText("Login successful.");
        int Found = 0;
        const int Count = Pop3Session1.MessageCount();
        FUI.SetCountText("Total messages:" + std::to_string(Count));
        for (int I = 1; I <= Count; ++I) {
          FUI.PumpEvents();
          if (FClosing)
            break;
          if (FCancelled) {
            Pop3Session1.Abort();
            Notice("Operation was canceled. No emails were deleted.");
            break;
          }
          FUI.SetProgress(I, Count);
          const int Size = Pop3Session1.MessageSize(I);
          const bool InBand = Size > BandLow && Size < BandHigh;
          std::string Subject;
          // A failed fetch leaves the model holding the previous message: never judge by it.
          if ((InBand || !FFilterText.empty()) && Pop3Session1.RetrieveHeader(I, 0))
            Subject = SafeSubject();
          const std::string Tail =
              std::to_string(I) + ": Subject:" + Subject + "; Size:" + std::to_string(Size);
          FUI.SetStatusText("Skipping Message No:" + Tail);

          const bool MarkerMatch = HasMarker(Subject);
          const bool KeywordMatch =
              !FFilterText.empty() && Subject.find(FFilterText) != std::string::npos;
          if (!((InBand && MarkerMatch) || KeywordMatch))
            continue;

          FUI.SetStatusText("Deleting Message No: " + Tail);
          CurrentItem = FUI.AddRow();
          FUI.AddCell(CurrentItem, std::to_string(I));
          FUI.AddCell(CurrentItem, SafeFrom());
          FUI.AddCell(CurrentItem, Subject);
          FUI.AddCell(CurrentItem, FormatDate(MailMessage1.GetDate()));
          FUI.AddCell(CurrentItem, std::to_string(Size));
          FUI.SetRowKey(CurrentItem, MessageKey(I, true));
          if (!Pop3Session1.DeleteMessage(I))
            Notice("Cannot delete no:" + Tail);
          ++Found;
        }
        if (Found == 0)
          Notice("No virused email found.");
        FUI.SetStatusText("Done.");
        if (!FCancelled && Found > 0)
          Notice("Detected viruses were removed from server.");
      }
    }
    Pop3Session1.Quit();
  } catch (...) {
    // Nothing half-done may be committed on the server: close without QUIT.
    Pop3Session1.Abort();
    FUI.SetBusyCursor(false);
    FUI.SetCleanButtonEnabled(true);
    throw;
  }
  FUI.SetBusyCursor(false);
  FUI.SetCleanButtonEnabled(true);
}

bool TForm1::RelayQueryName(const std::vector<std::string>& Lines, std::string& QueryName) {
  const std::string* Relay = nullptr;
  for (const std::string& Line : Lines)
    if (Line.find("Received: from ") != std::string::npos && Line.find('[') != std::string::npos)
      Relay = &Line;
  if (Relay == nullptr)
    return false;
  size_t Open = Relay->find('[');
  size_t Close = Relay->find(']');
  if (Close == std::string::npos || Close < Open)
    return false;
  std::string Address = Relay->substr(Open + 1, Close - Open - 1);
  std::replace(Address.begin(), Address.end(), '.', ',');
  std::vector<std::string> Parts = SplitCommaText(Address);
  // Only an IPv4 address has a place in the zone; anything else gets no verdict.
  if (Parts.size() != 4 || !std::all_of(Parts.begin(), Parts.end(), AllDigits))
    return false;
  QueryName = Parts[3] + "." + Parts[2] + "." + Parts[1] + "." + Parts[0] + BlocklistZone;
  return true;
}

void TForm1::btnListAllClick() {
  TProgressEnd ProgressEnd(FUI);
  try {
    if (ConnectSession() && Pop3Session1.Login() && Pop3Session1.MessageCount() > 0) {
      const int Count = Pop3Session1.MessageCount();
      for (int I = 1; I <= Count && !FClosing; ++I) {
        FUI.SetProgress(I, Count);
        const bool Fetched = Pop3Session1.RetrieveHeader(I, 0);
        if (Fetched)
          Memo1 = MailMessage1.Header();
        else
          Memo1.clear();
        CurrentItem = FUI.AddRow();
        FUI.AddCell(CurrentItem, std::to_string(I));
        FUI.AddCell(CurrentItem, Fetched ? SafeFrom() : std::string());
        FUI.AddCell(CurrentItem, Fetched ? SafeSubject() : std::string());
        FUI.AddCell(CurrentItem, Fetched ? FormatDate(MailMessage1.GetDate()) : std::string());
        FUI.AddCell(CurrentItem, std::to_string(Pop3Session1.MessageSize(I)));
        FUI.SetRowKey(CurrentItem, MessageKey(I, Fetched));

        std::string QueryName;
        if (!RelayQueryName(Memo1, QueryName))
          continue;
        LookupPending = true;
        LookupSocket1.DnsLookup(QueryName);
        while (LookupPending && !FClosing) {
          FUI.PumpEvents();
          if (LookupPending && !FClosing)
            FQueue.WaitForEvents();
        }
      }
    }
    Pop3Session1.Quit();
  } catch (...) {
    LookupPending = false;
    Pop3Session1.Abort();
    throw;
  }
}

void TForm1::LookupSocket1DnsLookupDone(TObject*, std::uint16_t Error) {
  if (CurrentItem >= 0 && CurrentItem < FUI.RowCount())
    FUI.AddCell(CurrentItem, Error == 0 ? "SPAM" : "");
  LookupPending = false;
}

void TForm1::btnDeleteSelectedClick() {
  try {
    if (ConnectSession()) {
      FUI.SetStatusText(ConnectedText());
      if (Pop3Session1.Login()) {
        FUI.SetStatusText("Login successful.");
        for (int Row = 0; Row < FUI.RowCount() && !FClosing; ++Row) {
          if (!FUI.IsRowChecked(Row))
            continue;
          const int Number = StrToInt(FUI.GetCell(Row, 0));
          // POP3 numbers messages afresh in every session: a stale row may now name another
          // message, which must not be deleted in its place.
          if (!StillSameMessage(Number, FUI.GetRowKey(Row))) {
            FUI.SetStatusText("Skipping Message " + std::to_string(Number) +
                              ": it is no longer the message listed");
            continue;
          }
          FUI.SetStatusText("Deleting Message " + std::to_string(Number));
          Pop3Session1.DeleteMessage(Number);
        }
      }
    }
    FUI.SetStatusText("Done.");
    Pop3Session1.Quit();
  } catch (...) {
    Pop3Session1.Abort();
    throw;
  }
}
