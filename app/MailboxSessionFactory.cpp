/*
 * Builds an unconnected session for the mailbox: IMAP when the settings ask for it, POP3 for every
 * other protocol value.
 */
#include "app/MailboxSessionFactory.h"

#include "imap/ImapSession.h"
#include "pop3/Pop3Session.h"

std::unique_ptr<TMailboxSession> MakeMailboxSession(const TMailSettings& Settings,
                                                    TEventQueue& Queue) {
  if (Settings.Protocol == TMailProtocol::Imap)
    return std::make_unique<TImapSession>(Queue);
  return std::make_unique<TPop3Session>(Queue);
}
