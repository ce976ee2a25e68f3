#include "app/MailboxSessionFactory.h"

#include "pop3/Pop3Session.h"

std::unique_ptr<TMailboxSession> MakeMailboxSession(const TMailSettings&, TEventQueue& Queue) {
  return std::make_unique<TPop3Session>(Queue);
}
