#pragma once

#include "mail/MailPartList.h"
#include "platform/Object.h"

#include <string>
#include <vector>

class TMailMessage;

// One part of a mail message: its raw header lines (one entry per physical line, folded fields
// left split) and its sub-parts, which it owns.
class TMailPart : public TObject {
public:
  TMailPart() = default;
  TMailPart(const TMailPart&) = delete;
  TMailPart& operator=(const TMailPart&) = delete;
  ~TMailPart() override;

  std::vector<std::string>& Header() { return FHeader; }
  const std::vector<std::string>& Header() const { return FHeader; }
  // Replaces all lines: the text is split at CR LF, a lone CR and a lone LF; a final line break
  // adds no empty line.
  void SetHeaderText(const std::string& Text);

  TMailPartList& SubParts() { return FSubParts; }
  TMailMessage* OwnerMessage() const { return FOwnerMessage; }
  void SetOwnerMessage(TMailMessage* Message) { FOwnerMessage = Message; }

  // Raw and decoded content buffers; nothing in the mailbox workflows fills them.
  std::string& RawData() { return FRawData; }
  std::string& DecodedData() { return FDecodedData; }

  // The value of the first header line that starts with FieldName and a colon (name compared
  // without regard to ASCII case), or the empty string when there is none.
  std::string GetFieldValue(const std::string& FieldName) const;

protected:
  void FreeSubParts();
  void ClearContent();

private:
  std::vector<std::string> FHeader;
  TMailPartList FSubParts;
  TMailMessage* FOwnerMessage = nullptr;
  std::string FRawData;
  std::string FDecodedData;
};

// Index of the Occurrence-th line (0-based) whose first Prefix.size() characters equal Prefix
// without regard to ASCII case, or -1.
int FindHeaderLine(const std::vector<std::string>* Lines, const std::string& Prefix,
                   int Occurrence);

// The value part of a "Name: value" line: after the first colon outside double quotes, up to a
// semicolon outside double quotes, blanks trimmed and an enclosing pair of double quotes removed.
std::string ExtractFieldValue(const std::string& Line);
