#pragma once

#include "mail/MailPart.h"
#include "mail/MailRecipients.h"
#include "platform/Object.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

enum TEncodingType { etBase64, etQuotedPrintable, etNoEncoding, et7Bit };

using TProgressEvent =
    std::function<void(TObject* Sender, std::int32_t Total, std::int32_t Current)>;

// One fetched mail message. Stores the raw header lines; every accessor searches the lines and
// decodes the value afresh, and none of them changes the message.
class TMailMessage : public TMailPart {
public:
  TMailMessage();
  ~TMailMessage() override;

  // Frees the sub-parts and empties the header lines and the buffers.
  void Reset();

  // The display name in front of the angle-bracketed address of the Index-th address (0-based)
  // in the field, decoded; empty when that address has no '<', is missing, or the field is.
  std::string GetAddressName(const std::string& FieldName, int Index) const;
  std::string GetFrom() const;
  std::string GetSubject() const;
  // Local date-time (days since 30 December 1899), 0 when there is no readable date.
  double GetDate() const;

  TMailRecipients& ToList() { return *FToList; }
  TMailRecipients& CcList() { return *FCcList; }
  TMailRecipients& BccList() { return *FBccList; }

  std::string Charset = "iso-8859-1";
  TEncodingType TextEncoding = etQuotedPrintable;
  TProgressEvent OnProgress;

private:
  std::unique_ptr<TMailRecipients> FToList;
  std::unique_ptr<TMailRecipients> FCcList;
  std::unique_ptr<TMailRecipients> FBccList;
};
