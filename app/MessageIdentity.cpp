/*
 * Gives each report row a key that a later session can turn back into a message number. The
 * session's own key comes first; otherwise Locate rebuilds a header fingerprint from the hinted
 * message and compares it with the key.
 */
#include "app/MessageIdentity.h"

#include "mail/MailMessage.h"
#include "mailbox/MailboxSession.h"

namespace {

const std::string HeaderKey = "HDR ";

} // namespace

std::string TMessageIdentity::Fingerprint(TMailboxSession& Session, int Number) const {
  // Raw field values: they read the same in every session, decodable or not.
  return HeaderKey + std::to_string(Session.MessageSize(Number)) + "\n" +
         FMessage.GetFieldValue("From") + "\n" + FMessage.GetFieldValue("Subject") + "\n" +
         FMessage.GetFieldValue("Date") + "\n" + FMessage.GetFieldValue("Message-ID");
}

std::string TMessageIdentity::Key(TMailboxSession& Session, int Number, bool HeaderFetched) {
  std::string Key;
  if (Session.MessageKey(Number, Key))
    return Key;
  return HeaderFetched ? Fingerprint(Session, Number) : std::string();
}

int TMessageIdentity::Locate(TMailboxSession& Session, const std::string& Key, int Hint) {
  // A key without the fingerprint prefix is the session's own, so the session searches for it; an
  // empty key is never found.
  if (Key.compare(0, HeaderKey.size(), HeaderKey) != 0)
    return Key.empty() ? -1 : Session.FindByKey(Key, Hint);
  if (Hint < 1 || Hint > Session.MessageCount())
    return -1;
  std::string Header;
  if (!Session.TakeHeader(Hint, Header))
    return -1;
  // Reset comes first so that fields of an earlier message cannot linger in the rebuilt
  // fingerprint.
  FMessage.Reset();
  FMessage.SetHeaderText(Header);
  return Fingerprint(Session, Hint) == Key ? Hint : -1;
}
