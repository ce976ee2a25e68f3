/*
 * Tests TMailMessage through its public state and lookups. A fixture holds one message, and With
 * resets it and installs a header, so each table case starts from an empty message. Cases cover
 * the initial settings, how SetHeaderText splits lines, and what Reset frees and keeps. They also
 * cover field lookups for Subject, From, generic fields and address names, and the Date field read
 * under a fixed time zone.
 */
#include "mail/MailMessage.h"
#include "fixtures/TimeZone.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

class MailMessageTest : public ::testing::Test {
protected:
  TMailMessage& With(const Lines& Header) {
    // Resetting first frees sub-parts and clears data left by a previous case. The reference is
    // returned so a lookup can follow in one expression.
    Message.Reset();
    Message.Header() = Header;
    return Message;
  }

  TMailMessage Message;
};

TEST_F(MailMessageTest, InitialState) {
  EXPECT_TRUE(Message.Header().empty());
  EXPECT_EQ(0, Message.SubParts().Count());
  EXPECT_EQ(&Message, Message.OwnerMessage());
  EXPECT_EQ("iso-8859-1", Message.Charset);
  EXPECT_EQ(etQuotedPrintable, Message.TextEncoding);
  EXPECT_FALSE(Message.OnProgress);
  EXPECT_EQ("To", Message.ToList().FieldName());
  EXPECT_EQ("Cc", Message.CcList().FieldName());
  EXPECT_EQ("Bcc", Message.BccList().FieldName());
  EXPECT_EQ(-1, Message.ToList().Position());
  EXPECT_EQ(&Message, Message.BccList().Message());
  EXPECT_EQ("", Message.GetSubject());
  EXPECT_EQ("", Message.GetFrom());
  EXPECT_EQ(0, Message.GetDate());
}

struct SplitCase {
  std::string Text;
  Lines Expected;
};

TEST_F(MailMessageTest, SetHeaderTextSplitsAtEveryLineBreak) {
  // CR, LF and CRLF each end a line, but "\n\r" is two breaks with an empty line between them. A
  // final break adds no empty line, and zero bytes stay inside a line.
  const SplitCase Cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\nc\r", {"a", "b", "c"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\r\n", {""}},
      {"a\0b\r\nc"s, {"a\0b"s, "c"}},
  };
  for (const SplitCase& Case : Cases) {
    // A stale line goes in first, so the test shows the old header is replaced rather than
    // appended to.
    Message.Header() = {"old"};
    Message.SetHeaderText(Case.Text);
    EXPECT_EQ(Case.Expected, Message.Header()) << Case.Text;
  }
}

// Counts destructions so that freeing sub-parts can be observed.
class CountedPart : public TMailPart {
public:
  // The counter belongs to the caller and must outlive the part; only the destructor changes it.
  explicit CountedPart(int& Destroyed) : FDestroyed(Destroyed) {}
  ~CountedPart() override { ++FDestroyed; }

private:
  int& FDestroyed;
};

TEST_F(MailMessageTest, ResetFreesPartsAndEmptiesContentOnly) {
  int Destroyed = 0;
  // The sub-part list takes the raw pointers, and the destruction count shows that Reset deletes
  // them.
  Message.SubParts().Add(new CountedPart(Destroyed));
  Message.SubParts().Add(new CountedPart(Destroyed));
  Message.SetHeaderText("Subject: x\r\n");
  Message.RawData() = "raw";
  Message.DecodedData() = "decoded";
  Message.Charset = "koi8-r";
  Message.OnProgress = [](TObject*, std::int32_t, std::int32_t) {};

  Message.Reset();

  EXPECT_EQ(2, Destroyed);
  EXPECT_EQ(0, Message.SubParts().Count());
  EXPECT_TRUE(Message.Header().empty());
  EXPECT_TRUE(Message.RawData().empty());
  EXPECT_TRUE(Message.DecodedData().empty());
  EXPECT_EQ("koi8-r", Message.Charset);
  EXPECT_TRUE(Message.OnProgress);
  EXPECT_EQ(&Message, Message.OwnerMessage());
}

TEST(MailPartTest, DestroyingAPartFreesItsSubParts) {
  int Destroyed = 0;
  {
    TMailMessage Message;
    // Only the message is destroyed, so counting the grandchild too shows that each part deletes
    // its own sub-parts.
    auto* Child = new CountedPart(Destroyed);
    Child->SubParts().Add(new CountedPart(Destroyed));
    Message.SubParts().Add(Child);
  }
  EXPECT_EQ(2, Destroyed);
}

struct LookupCase {
  Lines Header;
  std::string Expected;
};

TEST_F(MailMessageTest, SubjectLookup) {
  // The field name matches regardless of case, but it must start the line and be followed directly
  // by the colon. The first match wins. The value ends at a semicolon outside double quotes, its
  // blanks are trimmed, enclosing quote marks are removed in the cases shown, and encoded words
  // are decoded.
  const LookupCase Cases[] = {
      {{"From: a@b"}, ""},
      {{"Subject: Hello"}, "Hello"},
      {{"subject: Hello"}, "Hello"},
      {{"SUBJECT: Hello"}, "Hello"},
      {{"Subject : Hello"}, ""},
      {{" Subject: Hello"}, ""},
      {{"Subject"}, ""},
      {{"Subject:"}, ""},
      {{"Subject: first", "Subject: second"}, "first"},
      {{"Subject: Hello", " world"}, "Hello"},
      {{"Subject: Re; hello"}, "Re"},
      {{"Subject: \"a; b\""}, "a; b"},
      {{"Subject: a \"b;c\" d; e"}, "a \"b;c\" d"},
      {{"Subject: 'Hello'"}, "Hello"},
      {{"Subject: 'Hello\""}, "Hello"},
      {{"Subject: ''"}, "''"},
      {{"Subject: \"\""}, ""},
      {{"Subject: \""}, ""},
      {{"Subject: \"'x'\""}, "x"},
      {{"Subject: Re: Details"}, "Re: Details"},
      {{"Subject:Hello"}, "Hello"},
      {{"Subject:    Hello   "}, "Hello"},
      {{"Subject:\tHello"}, "\tHello"},
      {{"Subject: =?iso-8859-1?Q?Caf=E9_ok?="}, "Caf\xE9 ok"},
      {{"Subject: \"=?x?Q?a_b?=\""}, "a b"},
      // Body lines are searched too when the header has no such field.
      {{"From: a@b", "", "Subject: in the body"}, "in the body"},
      {{"Subject: header", "", "Subject: body"}, "header"},
  };
  for (const LookupCase& Case : Cases)
    EXPECT_EQ(Case.Expected, With(Case.Header).GetSubject())
        << (Case.Header.empty() ? "" : Case.Header[0]);
}

TEST_F(MailMessageTest, FieldValueEndsAtSemicolonOutsideQuotes) {
  With({"Content-Type: text/plain; charset=\"x;y\"", "X-Quoted-Name\": a", "X-Mailer: M: 1"});
  // The value stops at the first semicolon, and the field name matches regardless of case.
  EXPECT_EQ("text/plain", Message.GetFieldValue("content-type"));
  // Only the first colon separates name from value, so "M: 1" keeps its own colon.
  EXPECT_EQ("M: 1", Message.GetFieldValue("X-Mailer"));
  // A quote before the colon leaves the colon inside quotes: no value starts.
  EXPECT_EQ("", Message.GetFieldValue("X-Quoted-Name\""));
  EXPECT_EQ("", Message.GetFieldValue("Missing"));
}

TEST_F(MailMessageTest, SenderDisplayName) {
  // The name before '<' of the first address is taken, with quotes removed and encoded words
  // decoded. A first address without a display name gives "" even when later addresses have one.
  const LookupCase Cases[] = {
      {{"From: John Doe <jd@example.com>"}, "John Doe"},
      {{"From: \"John Doe\" <jd@example.com>"}, "John Doe"},
      {{"From:   \"John Doe\"   <jd@example.com>"}, "John Doe"},
      {{"From: \"Doe, John\" <jd@example.com>"}, "Doe, John"},
      {{"From: \"Doe; John\" <jd@example.com>"}, "Doe; John"},
      {{"From: jd@example.com"}, ""},
      {{"From: <jd@example.com>"}, ""},
      {{"From: jd@example.com (John Doe)"}, ""},
      {{"From: jd@example.com, Ann <ann@example.com>"}, ""},
      {{"From: Ann <ann@example.com>, jd@example.com"}, "Ann"},
      {{"From: =?iso-8859-1?Q?J=F6rg?= <j@example.com>"}, "J\xF6rg"},
      {{"From: \"=?x?B?SsO2cmc=?=\" <j@example.com>"}, "J\xC3\xB6rg"},
      {{"To: Ann <ann@example.com>"}, ""},
      {{"From: Ann <"}, "Ann"},
      {{"From: Ann"}, ""},
  };
  for (const LookupCase& Case : Cases)
    EXPECT_EQ(Case.Expected, With(Case.Header).GetFrom()) << Case.Header[0];
}

TEST_F(MailMessageTest, AddressNameByIndex) {
  // Addresses are separated by commas or semicolons outside quotes. An entry without a display
  // name and an index out of range both give "".
  With({"To: Ann <ann@example.com>, \"Doe, John\" <jd@example.com>; bob@example.com"});
  EXPECT_EQ("Ann", Message.GetAddressName("To", 0));
  EXPECT_EQ("Doe, John", Message.GetAddressName("To", 1));
  EXPECT_EQ("", Message.GetAddressName("To", 2));
  EXPECT_EQ("", Message.GetAddressName("To", 3));
  EXPECT_EQ("", Message.GetAddressName("To", -1));
}

TEST_F(MailMessageTest, MalformedUuencodedWordReachesTheCaller) {
  With({"Subject: =?x?U?abc?=", "From: =?x?U?abc?= <a@b>"});
  try {
    Message.GetSubject();
    ADD_FAILURE() << "no error from GetSubject";
  } catch (const Exception& E) {
    EXPECT_EQ("UUCODE message format error", E.Message());
  }
  // The decoding error is not caught by the lookups, so callers must handle Exception.
  EXPECT_THROW(Message.GetFrom(), Exception);
}

class MailMessageDateTest : public MailMessageTest {
private:
  // The zone object lives as long as each test and is two hours east of UTC.
  TFixedTimeZone FZone{"TST-2"};
};

TEST_F(MailMessageDateTest, DateInLocalTime) {
  // 25 August 2003 08:20:30 UTC is 10:20:30 local time two hours east of UTC.
  const double Expected = 37858 + (10 * 3600 + 20 * 60 + 30) / 86400.0;
  EXPECT_NEAR(Expected, With({"Date: Mon, 25 Aug 2003 10:20:30 +0200"}).GetDate(), 1e-9);
  // The field name matches regardless of case and the value's blanks are trimmed; 08:20:30 GMT is
  // the same moment.
  EXPECT_NEAR(Expected, With({"date:   Mon, 25 Aug 2003 08:20:30 GMT  "}).GetDate(), 1e-9);
  EXPECT_EQ(0, With({"Subject: x"}).GetDate());
  EXPECT_EQ(0, With({"Date: "}).GetDate());
  EXPECT_EQ(0, With({"Date: tomorrow"}).GetDate());
}

} // namespace
