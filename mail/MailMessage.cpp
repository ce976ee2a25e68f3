/*
 * Reads the sender name, subject and date of a message from its stored header lines and decodes
 * the value again on every call. The constructor gives the message its three recipient lists, each
 * pointing back at it, and makes the message its own owner message.
 */
#include "mail/MailMessage.h"

#include "mail/HeaderDecoder.h"
#include "mail/MailDate.h"
#include "mail/StrUtils.h"

TMailMessage::TMailMessage()
    : FToList(std::make_unique<TMailRecipients>(this, "To")),
      FCcList(std::make_unique<TMailRecipients>(this, "Cc")),
      FBccList(std::make_unique<TMailRecipients>(this, "Bcc")) {
  SetOwnerMessage(this);
}

TMailMessage::~TMailMessage() = default;

void TMailMessage::Reset() {
  FreeSubParts();
  ClearContent();
}

// Example: for "\"Doe, J\" <j@x>, Ann <a@y>", index 0 gives "Doe, J", because the quoted comma is
// not counted and the quotes are dropped; index 1 gathers " Ann " up to the '<' and trims it to
// "Ann".
std::string TMailMessage::GetAddressName(const std::string& FieldName, int Index) const {
  const std::string Value = TrimSpaces(GetFieldValue(FieldName));
  bool Quoted = false;
  int Separators = 0;
  std::string Name;
  for (std::size_t I = 0; I < Value.size(); ++I) {
    const char C = Value[I];
    if (C == '"') {
      Quoted = !Quoted;
    } else {
      const bool Separator = !Quoted && (C == ',' || C == ';');
      if (Separator)
        ++Separators;
      if (Separators > Index) {
        Name.clear();
        break;
      }
      if (Separators == Index) {
        if (C == '<' && !Quoted)
          break;
        if (!Separator)
          Name += C;
      }
    }
    // A value that ends without a '<' for this address has no display name.
    if (I + 1 == Value.size())
      Name.clear();
  }
  return DecodeHeaderText(TrimSpaces(Name));
}

std::string TMailMessage::GetFrom() const {
  return GetAddressName("From", 0);
}

std::string TMailMessage::GetSubject() const {
  return DecodeHeaderText(GetFieldValue("Subject"));
}

double TMailMessage::GetDate() const {
  return ParseMailDate(TrimSpaces(GetFieldValue("Date")));
}
