#pragma once

#include "fixtures/Dovecot.h"
#include "mailbox/MailboxSession.h"

// The benchmarks' Dovecot account, plain POP3 on loopback.
inline TMailboxAccount BenchAccount(const TDovecot& Dovecot) {
  TMailboxAccount Account;
  Account.Host = "127.0.0.1";
  Account.Port = Dovecot.Port();
  Account.User = Dovecot.User();
  Account.Password = Dovecot.Password();
  return Account;
}
