/*
 * Tests the settings scrambler. EncryptText and DecryptText are checked against fixed hex vectors
 * and round trips across the whole 16-bit key range. EncryptToFile and DecryptFromFile are checked
 * for the bytes written, appending on read, owner-only permissions, error messages naming the
 * file, and leaving a directory in the file's place untouched.
 */
#include "settings/EncryptIt.h"

#include "fixtures/TempDir.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

// Two lowercase digits per byte, high nibble first, so byte 0xF0 gives "f0"; unsigned char keeps
// the shifts free of sign bits.
std::string Hex(const std::string& Bytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string Out;
  for (unsigned char C : Bytes) {
    Out.push_back(Digits[C >> 4]);
    Out.push_back(Digits[C & 15]);
  }
  return Out;
}

struct Vector {
  const char* Text;
  const char* ScrambledHex;
};

// Scrambling keeps the length: the 18-character second text gives 36 hex digits, and the empty
// text gives nothing.
const Vector Vectors[] = {
    {"pop.example.com,alice,s3cret,Re: hello,",
     "6c453f03580e229e39c31287edf63cc7dc52cdcf2e67901775a5863319df89a14a296a21945a2d"},
    {"127.0.0.1,bob,pw,,", "2d09656632e7d04c90ba5cf34bbd21e367fb"},
    {"", ""},
};

TEST(EncryptItTest, KnownVectorsScrambleAndUnscramble) {
  for (const Vector& V : Vectors) {
    SCOPED_TRACE(V.Text);
    std::string Scrambled = EncryptText(V.Text, SettingsKeyStart);
    EXPECT_EQ(V.ScrambledHex, Hex(Scrambled));
    EXPECT_EQ(V.Text, DecryptText(Scrambled, SettingsKeyStart));
  }
}

TEST(EncryptItTest, KeyArithmeticWrapsAt16Bits) {
  // Every byte value after every key forces sums and products far past 65535; unscrambling
  // must retrace the same key sequence.
  std::string All;
  // 1024 bytes: four passes over all 256 byte values.
  for (int Round = 0; Round < 4; ++Round)
    for (int C = 0; C < 256; ++C)
      All.push_back(static_cast<char>(C));
  // Both ends of the 16-bit range, plus a value between them, as starting keys.
  for (std::uint16_t Start : {std::uint16_t(0), std::uint16_t(7319), std::uint16_t(65535)})
    EXPECT_EQ(All, DecryptText(EncryptText(All, Start), Start)) << Start;
  // First byte: 0x00 ^ (0xFFFF >> 8) = 0xFF; the sum 0xFFFF + 0xFF wraps to 0x00FE, and
  // 0x00FE * 38421 + 1861 wraps to 0xF01B, so the second byte 0x00 scrambles to 0xF0.
  EXPECT_EQ("fff0", Hex(EncryptText(std::string(2, '\0'), 65535)));
}

// The bytes written match the known vector for the same text, and the read appends after "kept:"
// instead of replacing it.
TEST(EncryptItTest, FileRoundTripAppendsToText) {
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  EncryptToFile("127.0.0.1,bob,pw,,", File, SettingsKeyStart);
  EXPECT_EQ("2d09656632e7d04c90ba5cf34bbd21e367fb", Hex(ReadFileBytes(File)));
  std::string Text = "kept:";
  DecryptFromFile(File, Text, SettingsKeyStart);
  EXPECT_EQ("kept:127.0.0.1,bob,pw,,", Text);
}

TEST(EncryptItTest, EmptyTextGivesEmptyFile) {
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  // Old content must be replaced, so empty text leaves an empty file rather than the earlier
  // bytes.
  WriteFileBytes(File, "old content");
  EncryptToFile("", File, SettingsKeyStart);
  EXPECT_EQ("", ReadFileBytes(File));
}

TEST(EncryptItTest, FileIsReadableByOwnerOnly) {
  TTempDir Dir;
  const std::string File = Dir.File("login.inf");
  WriteFileBytes(File, "x");
  // Starting from 0644 shows that EncryptToFile sets owner-only permissions instead of keeping the
  // old mode.
  chmod(File.c_str(), 0644);
  EncryptToFile("a,b,c,,", File, SettingsKeyStart);
  struct stat St;
  ASSERT_EQ(0, stat(File.c_str(), &St));
  // The 07777 mask keeps only the permission bits and drops the file-type bits.
  EXPECT_EQ(0600u, St.st_mode & 07777);
}

TEST(EncryptItTest, OpenAndCreateErrorsNameTheFile) {
  TTempDir Dir;
  // The parent directory does not exist, so both opening for reading and creating fail.
  const std::string Missing = Dir.File("missing/login.inf");
  try {
    std::string Text;
    DecryptFromFile(Missing, Text, SettingsKeyStart);
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ("Cannot open file " + Missing, E.Message());
  }
  try {
    EncryptToFile("a,b,c,", Missing, SettingsKeyStart);
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ("Cannot create file " + Missing, E.Message());
  }
}

TEST(EncryptItTest, DirectoryInPlaceOfFileIsNeitherReadNorReplaced) {
  TTempDir Dir;
  const std::string Path = Dir.File("login.inf");
  ASSERT_EQ(0, mkdir(Path.c_str(), 0700));
  std::string Text;
  EXPECT_THROW(DecryptFromFile(Path, Text, SettingsKeyStart), Exception);
  EXPECT_THROW(EncryptToFile("a,b,c,", Path, SettingsKeyStart), Exception);
  struct stat St;
  ASSERT_EQ(0, stat(Path.c_str(), &St));
  EXPECT_TRUE(S_ISDIR(St.st_mode));
  // No temporary file is left behind.
  EXPECT_EQ(0, rmdir(Path.c_str()));
  EXPECT_EQ(0, rmdir(Dir.Path().c_str())) << "leftover files in the directory";
}

} // namespace
