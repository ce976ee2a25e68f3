#pragma once

#include "settings/PasswordKeyring.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// A keyring in memory that stands in for the desktop's. Every call is written down, e.g.
// "Store pop3s://mail.example.com:995 alice s3cret", and an operation ("Lookup", "Store",
// "Remove") given an answer in Answers gives that answer and changes nothing, as a keyring that
// is out of reach, locked or failing does.
class TMemoryKeyring : public TPasswordKeyring {
public:
  using TKey = std::pair<std::string, std::string>;
  std::map<TKey, std::string> Entries;
  std::vector<std::string> Calls;
  std::map<std::string, TKeyringStatus> Answers;

  void AnswerEverything(TKeyringStatus Status) {
    for (const char* Operation : {"Lookup", "Store", "Remove"})
      Answers[Operation] = Status;
  }

  TKeyringResult Lookup(const std::string& HostItem, const std::string& Account) override {
    Calls.push_back("Lookup " + HostItem + " " + Account);
    if (Answers.count("Lookup") != 0)
      return Result(Answers["Lookup"]);
    const auto It = Entries.find({HostItem, Account});
    if (It == Entries.end())
      return Result(TKeyringStatus::NotFound);
    TKeyringResult Found = Result(TKeyringStatus::Ok);
    Found.Password = It->second;
    return Found;
  }

  TKeyringResult Store(const std::string& HostItem, const std::string& Account,
                       const std::string& Password) override {
    Calls.push_back("Store " + HostItem + " " + Account + " " + Password);
    if (Answers.count("Store") != 0)
      return Result(Answers["Store"]);
    Entries[{HostItem, Account}] = Password;
    return Result(TKeyringStatus::Ok);
  }

  TKeyringResult Remove(const std::string& HostItem, const std::string& Account) override {
    Calls.push_back("Remove " + HostItem + " " + Account);
    if (Answers.count("Remove") != 0)
      return Result(Answers["Remove"]);
    return Result(Entries.erase({HostItem, Account}) != 0 ? TKeyringStatus::Ok
                                                          : TKeyringStatus::NotFound);
  }

  static TKeyringResult Result(TKeyringStatus Status) {
    TKeyringResult R;
    R.Status = Status;
    switch (Status) {
    case TKeyringStatus::Ok:
      break;
    case TKeyringStatus::NotFound:
      R.Message = "No password is kept in the keyring.";
      break;
    case TKeyringStatus::NotReachable:
      R.Message = "The keyring cannot be reached.";
      break;
    case TKeyringStatus::Locked:
      R.Message = "The keyring is locked.";
      break;
    case TKeyringStatus::Failed:
      R.Message = "The keyring refused.";
      break;
    }
    return R;
  }
};
