#include "app/MessageIdentity.h"

#include "mail/MailMessage.h"
#include "pop3/Pop3Session.h"

namespace {

const std::string UidlKey = "UIDL ";
const std::string HeaderKey = "HDR ";

bool StartsWith(const std::string& S, const std::string& Prefix) {
  return S.compare(0, Prefix.size(), Prefix) == 0;
}

} // namespace

std::string TMessageIdentity::Fingerprint(int Number) const {
  // Raw field values: they read the same in every session, decodable or not.
  return HeaderKey + std::to_string(FSession.MessageSize(Number)) + "\n" +
         FMessage.GetFieldValue("From") + "\n" + FMessage.GetFieldValue("Subject") + "\n" +
         FMessage.GetFieldValue("Date") + "\n" + FMessage.GetFieldValue("Message-ID");
}

std::string TMessageIdentity::Key(int Number, bool HeaderFetched) {
  std::string Id;
  if (FSession.UniqueId(Number, Id))
    return UidlKey + Id;
  return HeaderFetched ? Fingerprint(Number) : std::string();
}

bool TMessageIdentity::StillSame(int Number, const std::string& Key) {
  if (StartsWith(Key, UidlKey)) {
    std::string Id;
    return FSession.UniqueId(Number, Id) && UidlKey + Id == Key;
  }
  if (StartsWith(Key, HeaderKey)) {
    if (Number < 1 || Number > FSession.MessageCount())
      return false;
    return FSession.RetrieveHeader(Number, 0) && Fingerprint(Number) == Key;
  }
  return false;
}
