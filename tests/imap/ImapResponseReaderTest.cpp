/*
 * Checks the IMAP response reader with a table of wire forms, each paired with a rendering of its
 * parse. The whole stream is fed at once, byte by byte, and cut at every point. Rejected inputs
 * each stop the reader with their own error code. Inputs at exactly the limits are accepted, and
 * an endless line keeps memory bounded. The Render helpers flatten a response into one string, so
 * a single equality checks every field the parser sets. ReadAll adds the number of bytes each
 * response used.
 */
#include "imap/ImapResponseReader.h"
#include "fixtures/ScriptedPop3Server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TError = TImapResponseReader::TError;

// Atoms are shown bare and NIL as NIL. Quoted and literal strings both become String and look the
// same, passed through VisibleBytes. The table shows that VisibleBytes writes CR LF as \r\n and
// leaves quotes and backslashes as they are.
std::string Render(const TImapValue& V) {
  switch (V.Kind) {
  case TImapValue::TKind::Atom:
    return V.Text;
  case TImapValue::TKind::String:
    return "\"" + VisibleBytes(V.Text) + "\"";
  case TImapValue::TKind::Nil:
    return "NIL";
  case TImapValue::TKind::List: {
    std::string Out = "(";
    for (std::size_t I = 0; I < V.Items.size(); ++I)
      Out += (I > 0 ? " " : "") + Render(V.Items[I]);
    return Out + ")";
  }
  }
  // Reached only for a Kind outside the four cases of the switch.
  return "?";
}

// One line per response, every part the parser distinguished.
std::string Render(const TImapResponse& R) {
  std::string Out;
  switch (R.Kind) {
  // A continuation has no tag or status, so only its text is shown.
  case TImapResponse::TKind::Continuation:
    return "+ text=" + R.Text;
  case TImapResponse::TKind::Tagged:
    Out = "tag=" + R.Tag;
    break;
  case TImapResponse::TKind::Untagged:
    Out = "*";
    break;
  }
  if (R.IsStatus()) {
    Out += " " + R.Status;
    // The code part appears only when a bracketed code was present. So "* OK\r\n" renders as "* OK
    // text=".
    if (!R.CodeText.empty() || !R.Code.empty()) {
      Out += " code=" + R.Code + " args=(";
      for (std::size_t I = 0; I < R.CodeArgs.size(); ++I)
        Out += (I > 0 ? " " : "") + Render(R.CodeArgs[I]);
      Out += ") codetext=" + R.CodeText;
    }
    return Out + " text=" + R.Text;
  }
  // Numbered responses such as "* 23 EXISTS" show the number before the name.
  if (R.HasNumber)
    Out += " " + std::to_string(R.Number);
  Out += " " + R.Name;
  for (const auto& V : R.Data)
    Out += " " + Render(V);
  return Out;
}

// Bytes counts every wire byte of a response, literals and CRLFs included. The tests compare it
// with the length of the case's Wire.
std::vector<std::string> ReadAll(TImapResponseReader& Reader) {
  std::vector<std::string> Out;
  TImapResponse R;
  while (Reader.Take(R))
    Out.push_back(Render(R) + " bytes=" + std::to_string(R.Bytes));
  return Out;
}

// Wire is the exact input, and Parsed is Render's output without the bytes= part. In the table,
// "a1 ok done" renders with OK in capitals. The X-ODD code ends at the first ']' even inside
// quotes, and its arguments stay unparsed. "{2}\r\n" inside literal data is not a new literal, and
// "{0}" is followed by the rest of the line.
struct TParseCase {
  const char* Wire;
  const char* Parsed;
};

// Every form the session relies on, each as the server puts it on the wire.
const TParseCase ParseCases[] = {
    {"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready\r\n",
     "* OK code=CAPABILITY args=(IMAP4rev1 SASL-IR AUTH=PLAIN) codetext=CAPABILITY IMAP4rev1 "
     "SASL-IR AUTH=PLAIN text=ready"},
    {"* PREAUTH welcome back\r\n", "* PREAUTH text=welcome back"},
    {"* BYE shutting down\r\n", "* BYE text=shutting down"},
    {"* OK\r\n", "* OK text="},
    {"a1 ok done\r\n", "tag=a1 OK text=done"},
    {"A2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
     "tag=A2 NO code=AUTHENTICATIONFAILED args=() codetext=AUTHENTICATIONFAILED "
     "text=Authentication failed."},
    {"A3 BAD\r\n", "tag=A3 BAD text="},
    {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
     "* OK code=UIDVALIDITY args=(3857529045) codetext=UIDVALIDITY 3857529045 text=UIDs valid"},
    {"* OK [UIDNEXT 4392] Predicted next UID\r\n",
     "* OK code=UIDNEXT args=(4392) codetext=UIDNEXT 4392 text=Predicted next UID"},
    {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
     "* OK code=PERMANENTFLAGS args=((\\Deleted \\Seen \\*)) codetext=PERMANENTFLAGS (\\Deleted "
     "\\Seen \\*) text=Limited"},
    {"A4 NO [TRYCREATE] Mailbox doesn't exist: Trash\r\n",
     "tag=A4 NO code=TRYCREATE args=() codetext=TRYCREATE text=Mailbox doesn't exist: Trash"},
    {"* OK [COPYUID 38505 304,319:320 3956:3958] Moved\r\n",
     "* OK code=COPYUID args=(38505 304,319:320 3956:3958) codetext=COPYUID 38505 304,319:320 "
     "3956:3958 text=Moved"},
    {"* OK [X-ODD \"a]b\" c] rest\r\n",
     "* OK code=X-ODD args=() codetext=X-ODD \"a text=b\" c] rest"},
    {"* NO [ALERT] Disk full\r\n", "* NO code=ALERT args=() codetext=ALERT text=Disk full"},
    {"+ \r\n", "+ text="},
    {"+\r\n", "+ text="},
    {"+ UmVhZHk=\r\n", "+ text=UmVhZHk="},
    {"* 23 EXISTS\r\n", "* 23 EXISTS"},
    {"* 0 RECENT\r\n", "* 0 RECENT"},
    {"* 4 EXPUNGE\r\n", "* 4 EXPUNGE"},
    {"* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n", "* CAPABILITY IMAP4rev1 MOVE UIDPLUS"},
    {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n",
     "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)"},
    {"* LIST (\\HasNoChildren \\Trash) \".\" Trash\r\n",
     "* LIST (\\HasNoChildren \\Trash) \".\" Trash"},
    {"* LIST () NIL \"Deleted \\\"Items\\\" \\\\ old\"\r\n",
     "* LIST () NIL \"Deleted \"Items\" \\ old\""},
    {"* LIST (\\Trash) \"/\" {11}\r\nMy\r\nTrash!!\r\n",
     "* LIST (\\Trash) \"/\" \"My\\r\\nTrash!!\""},
    {"* 12 FETCH (UID 40 RFC822.SIZE 100000)\r\n", "* 12 FETCH (UID 40 RFC822.SIZE 100000)"},
    {"* 1 FETCH (UID 7 BODY[HEADER] {17}\r\nSubject: hi\r\n\r\n\r\n)\r\n",
     "* 1 FETCH (UID 7 BODY[HEADER] \"Subject: hi\\r\\n\\r\\n\\r\\n\")"},
    {"* 2 FETCH (BODY[HEADER.FIELDS (SUBJECT DATE)] {0}\r\n UID 8)\r\n",
     "* 2 FETCH (BODY[HEADER.FIELDS (SUBJECT DATE)] \"\" UID 8)"},
    {"* 3 FETCH (BODY[HEADER] NIL UID 9 FLAGS ())\r\n",
     "* 3 FETCH (BODY[HEADER] NIL UID 9 FLAGS ())"},
    {"* 5 FETCH (X {5}\r\n{2}\r\n Y {2}\r\nab)\r\n", "* 5 FETCH (X \"{2}\\r\\n\" Y \"ab\")"},
    {"* ID NIL\r\n", "* ID NIL"},
    {"* NAMESPACE ((\"\" \".\")) NIL NIL\r\n", "* NAMESPACE ((\"\" \".\")) NIL NIL"},
};

// The bytes of all cases in one stream: each response is taken whole, exactly once, wherever
// the stream is cut, and never before its last byte arrived.
TEST(ImapResponseReader, TakesEachResponseWholeAtEverySplit) {
  // Expected pairs each rendering with the byte length of its case, so Bytes is checked as well.
  std::string Stream;
  std::vector<std::string> Expected;
  for (const auto& Case : ParseCases) {
    Stream += Case.Wire;
    Expected.push_back(std::string(Case.Parsed) +
                       " bytes=" + std::to_string(std::string(Case.Wire).size()));
  }
  {
    SCOPED_TRACE("all at once");
    TImapResponseReader Reader;
    Reader.Feed(Stream.data(), Stream.size());
    EXPECT_EQ(Expected, ReadAll(Reader));
    EXPECT_EQ(TError::None, Reader.Error());
    // Nothing is left buffered once every response has been taken.
    EXPECT_EQ(0u, Reader.Buffered());
  }
  {
    SCOPED_TRACE("byte by byte");
    TImapResponseReader Reader;
    std::vector<std::string> Got;
    std::size_t Ends = 0;
    // NextEnd is the stream offset just past the response currently expected. It grows by each
    // case's length, so the check knows exactly which byte completes a response.
    std::size_t NextEnd = std::string(ParseCases[0].Wire).size();
    for (std::size_t I = 0; I < Stream.size(); ++I) {
      Reader.Feed(&Stream[I], 1);
      std::vector<std::string> Now = ReadAll(Reader);
      // At a response's last byte exactly one response must come out, and at every other byte
      // none. This catches a literal taken before its data arrives.
      if (I + 1 == NextEnd) {
        ASSERT_EQ(1u, Now.size()) << "response " << Ends << " not taken at its last byte";
        Got.push_back(Now[0]);
        if (++Ends < std::size(ParseCases))
          NextEnd += std::string(ParseCases[Ends].Wire).size();
      } else {
        ASSERT_TRUE(Now.empty()) << "taken early, at byte " << I << ": " << Now[0];
      }
    }
    EXPECT_EQ(Expected, Got);
  }
  // Every split into two feeds gives the same responses, including splits inside literals and
  // inside CRLF.
  for (std::size_t Cut = 1; Cut < Stream.size(); ++Cut) {
    TImapResponseReader Reader;
    Reader.Feed(Stream.data(), Cut);
    std::vector<std::string> Got = ReadAll(Reader);
    Reader.Feed(Stream.data() + Cut, Stream.size() - Cut);
    std::vector<std::string> Rest = ReadAll(Reader);
    Got.insert(Got.end(), Rest.begin(), Rest.end());
    ASSERT_EQ(Expected, Got) << "cut at " << Cut;
  }
}

struct TRejectCase {
  const char* Name;
  std::string Wire;
  TError Error;
};

// Lines may hold 64 characters and responses 256 bytes, and lists may nest 3 deep.
TImapResponseReader::TLimits SmallLimits() {
  TImapResponseReader::TLimits L;
  L.MaxLine = 64;
  L.MaxResponse = 256;
  L.MaxDepth = 3;
  return L;
}

// What no server in step would send: each stops the reader with its own error, and a response
// in good order before it is still taken.
TEST(ImapResponseReader, RejectsWhatIsNotAResponseOrBreaksALimit) {
  // Good is placed before and after each case. The first Good must still be taken, and the second
  // must never be.
  const std::string Good = "* 1 EXISTS\r\n";
  // Some cases traced: 65 bytes already pass the 64-character line cap before any line end. {257}
  // passes the 256 cap when announced, before its data arrives. ((((a)))) is 4 deep against a cap
  // of 3. 4294967296 is 2^32, one more than 32 bits hold.
  const TRejectCase Cases[] = {
      {"line beyond the cap, no end yet", std::string(65, 'x'), TError::LineTooLong},
      {"line beyond the cap", "* OK " + std::string(70, 'x') + "\r\n", TError::LineTooLong},
      {"literal larger than the reply cap", "* 1 FETCH (BODY[HEADER] {257}\r\n",
       TError::LiteralTooLarge},
      {"literal of absurd size", "* 1 FETCH (BODY[HEADER] {99999999999999999999}\r\n",
       TError::LiteralTooLarge},
      {"literals adding up beyond the cap",
       "* 1 FETCH (A {200}\r\n" + std::string(200, 'a') + " B {100}\r\n", TError::ResponseTooLarge},
      {"non-synchronising literal", "* 1 FETCH (BODY[HEADER] {3+}\r\nabc)\r\n", TError::Malformed},
      {"nesting beyond the cap", "* X ((((a))))\r\n", TError::TooDeep},
      {"nesting beyond the cap in a code", "* OK [X ((((a))))] t\r\n", TError::TooDeep},
      {"literal inside a status text", "* OK see {3}\r\nabc\r\n", TError::Malformed},
      {"literal not at the end of its line", "* 1 FETCH (X {3} abc)\r\n", TError::Malformed},
      {"unclosed list", "* 1 FETCH (UID 5\r\n", TError::Malformed},
      {"unclosed quoted string", "* LIST () \".\" \"Trash\r\n", TError::Malformed},
      {"bad escape in a quoted string", "* LIST () \".\" \"a\\b\"\r\n", TError::Malformed},
      {"section that runs past the line", "* 1 FETCH (BODY[HEADER {3}\r\nab])\r\n",
       TError::Malformed},
      {"tagged BYE", "A1 BYE now\r\n", TError::Malformed},
      {"tagged unknown status", "A1 MAYBE\r\n", TError::Malformed},
      {"tag alone", "A1\r\n", TError::Malformed},
      {"star without space", "*OK\r\n", TError::Malformed},
      {"two spaces", "* 1  EXISTS\r\n", TError::Malformed},
      {"number beyond 32 bits", "* 4294967296 EXISTS\r\n", TError::Malformed},
      {"empty line", "\r\n", TError::Malformed},
      {"bare LF line end", "* 1 EXISTS\n* 2 EXISTS\r\n", TError::Malformed},
      {"status code never closed", "* OK [UIDVALIDITY 5 text\r\n", TError::Malformed},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TImapResponseReader Reader(SmallLimits());
    std::string Wire = Good + Case.Wire + Good;
    Reader.Feed(Wire.data(), Wire.size());
    TImapResponse R;
    ASSERT_TRUE(Reader.Take(R));
    EXPECT_EQ("EXISTS", R.Name);
    EXPECT_FALSE(Reader.Take(R));
    EXPECT_EQ(Case.Error, Reader.Error());
    EXPECT_FALSE(Reader.ErrorText().empty());
    // After an error the buffer is emptied, and later input is ignored until Reset.
    EXPECT_EQ(0u, Reader.Buffered()) << "nothing is kept after an error";
    Reader.Feed(Good.data(), Good.size());
    EXPECT_FALSE(Reader.Take(R)) << "nothing is framed after an error";
    Reader.Reset();
    Reader.Feed(Good.data(), Good.size());
    EXPECT_TRUE(Reader.Take(R)) << "a new connection starts afresh";
  }
}

// The limits hold exactly: what fits them is taken.
TEST(ImapResponseReader, TakesWhatFitsTheLimitsExactly) {
  TImapResponseReader Reader(SmallLimits());
  // 5 + 59 characters make 64 before the CRLF, so the line cap does not count the line end.
  const std::string Line = "* OK " + std::string(64 - 5, 'x') + "\r\n";
  const std::string Head = "* 1 FETCH (A {";
  std::string Literal = Head + "}\r\n";
  // A response of exactly MaxResponse bytes: the literal fills what the lines leave.
  const std::size_t Fixed = Head.size() + 3 + 3 + 3;
  const std::size_t Count = 256 - Fixed;
  Literal = Head + std::to_string(Count) + "}\r\n" + std::string(Count, 'L') + ")\r\n";
  ASSERT_EQ(256u, Literal.size());
  // The list nests three deep, exactly MaxDepth.
  const std::string Deep = "* X (((a)))\r\n";
  const std::string Wire = Line + Literal + Deep;
  Reader.Feed(Wire.data(), Wire.size());
  TImapResponse R;
  ASSERT_TRUE(Reader.Take(R));
  EXPECT_EQ(std::string(59, 'x'), R.Text);
  ASSERT_TRUE(Reader.Take(R)) << Reader.ErrorText();
  ASSERT_EQ(1u, R.Data.size());
  // The parts are the atom A and the 233-byte literal.
  ASSERT_EQ(2u, R.Data[0].Items.size());
  EXPECT_EQ(Count, R.Data[0].Items[1].Text.size());
  ASSERT_TRUE(Reader.Take(R)) << Reader.ErrorText();
  EXPECT_EQ("(((a)))", Render(R.Data[0]));
}

// A server sending a line without end makes the reader hold no more than the line cap.
TEST(ImapResponseReader, MemoryStaysBoundedUnderAnEndlessLine) {
  TImapResponseReader Reader(SmallLimits());
  const std::string Chunk(16, 'y');
  TImapResponse R;
  // Each feed of 16 bytes must keep the buffer within the cap plus one chunk. The fifth chunk
  // brings 80 bytes, past the cap of 64, and stops the loop with an error.
  for (int I = 0; I < 100 && Reader.Error() == TError::None; ++I) {
    Reader.Feed(Chunk.data(), Chunk.size());
    EXPECT_FALSE(Reader.Take(R));
    EXPECT_LE(Reader.Buffered(), 64u + Chunk.size());
  }
  EXPECT_EQ(TError::LineTooLong, Reader.Error());
}

} // namespace
