/*
 * Holds, for one address field of a message, a pointer back to that message, the field name, lists
 * of names and addresses, and a position that starts at -1.
 */
#pragma once

#include <string>
#include <vector>

class TMailMessage;

// The recipients of one address field ("To", "Cc" or "Bcc") of a message.
class TMailRecipients {
public:
  TMailRecipients(TMailMessage* Message, std::string FieldName)
      : FMessage(Message), FFieldName(std::move(FieldName)) {}

  TMailMessage* Message() const { return FMessage; }
  const std::string& FieldName() const { return FFieldName; }
  std::vector<std::string>& Names() { return FNames; }
  std::vector<std::string>& Addresses() { return FAddresses; }
  int Position() const { return FPosition; }
  void SetPosition(int Position) { FPosition = Position; }

private:
  // Not owned; TMailMessage creates each recipient list with itself as this pointer and holds the
  // list through a unique pointer.
  TMailMessage* FMessage;
  std::string FFieldName;
  std::vector<std::string> FNames;
  std::vector<std::string> FAddresses;
  int FPosition = -1;
};
