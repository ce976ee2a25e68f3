#pragma once

#include "BenchAccount.h"
#include "GeneratedMailbox.h"
#include "fixtures/Dovecot.h"
#include "imap/ImapSession.h"
#include "mailbox/MailboxSession.h"
#include "platform/PollEventQueue.h"
#include "pop3/Pop3Session.h"
#include "settings/MailSettings.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// One session that signs in, lists and ends, so that Dovecot has built its index before a
// snapshot is taken and no measured run pays for it.
inline void WarmUpIndex(TMailboxSession& Session, const TMailboxAccount& Account) {
  Session.SetAccount(Account);
  if (!Session.Connect() || !Session.Login() || !Session.ReadListing() || !Session.Commit())
    throw std::runtime_error("the warm-up session failed: " + Session.Failure().Reason);
}

// A generated Maildir on its own Dovecot, saved once its index is built so that every run
// starts from the same mailbox; Kept is what a correct run leaves in it.
struct TSnapshotMailbox {
  std::unique_ptr<TDovecot> Dovecot;
  std::string Snapshot;
  std::vector<std::string> Kept;
  std::size_t Worms = 0;
  int Messages = 0, InBand = 0;
};

// Over IMAP the Maildir also has the Trash folder the removed mails move to.
inline TSnapshotMailbox MakeSnapshotMailbox(int Messages, const std::string& Snapshot,
                                            TMailProtocol Protocol) {
  TSnapshotMailbox Box;
  Box.Dovecot = std::make_unique<TDovecot>();
  Box.Snapshot = Snapshot;
  Box.Messages = Messages;
  TDovecot& Dovecot = *Box.Dovecot;
  TGeneratedMailbox Generated = GenerateMailbox(Dovecot, Messages);
  Box.InBand = Generated.InBand;
  Box.Worms = Generated.Worms.size();
  Box.Kept = std::move(Generated.Kept);
  const bool Imap = Protocol == TMailProtocol::Imap;
  if (Imap) {
    for (const char* Sub : {"cur", "new", "tmp"})
      std::filesystem::create_directories(Dovecot.MaildirPath() + "/.Trash/" + Sub);
    Dovecot.EnableImap();
  }
  Dovecot.Start();
  {
    TPollEventQueue Queue;
    TMailboxAccount Account = BenchAccount(Dovecot);
    std::unique_ptr<TMailboxSession> Warm;
    if (Imap) {
      Account.Port = Dovecot.ImapPort();
      Warm = std::make_unique<TImapSession>(Queue);
    } else {
      Warm = std::make_unique<TPop3Session>(Queue);
    }
    WarmUpIndex(*Warm, Account);
  }
  Dovecot.Stop();
  Dovecot.SaveMaildir(Snapshot);
  return Box;
}
