#pragma once

#include "fixtures/Dovecot.h"

#include <map>
#include <string>

// The mailbox the end-to-end tests clean, by role: worm mails in the band (plain and encoded
// subjects), a worm subject outside the band, ordinary mails in and out of the band, and a
// keyword match ("lottery"). Returns the message file of each role.
inline std::map<std::string, std::string> AddRoleMailbox(TDovecot& Dovecot) {
  std::map<std::string, std::string> Name;
  auto Add = [&](const std::string& Role, const std::string& Subject, int Size) {
    Name[Role] = Dovecot.AddMessage({"From: \"Sender " + Role + "\" <" + Role + "@example.test>",
                                     "Subject: " + Subject, "Date: Tue, 2 Sep 2003 08:00:00 +0000",
                                     "Message-ID: <" + Role + "@example.test>"},
                                    Size);
  };
  Add("plain", "Re: Details", 100000);
  Add("ordinary-in-band", "Meeting notes", 100500);
  Add("encoded", "=?iso-8859-1?Q?Re:_Details?=", 110000);
  Add("outside-band", "Re: Details", 50000);
  Add("thanks", "Fwd: Thank you!", 95000);
  Add("keyword", "You are a lottery winner", 3000);
  Add("ordinary-small", "Lunch?", 2000);
  return Name;
}
