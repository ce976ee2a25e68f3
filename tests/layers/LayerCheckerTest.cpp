/*
 * Plants a small tree in a temporary folder, where each planted include either breaks one rule or
 * shows an allowed case. The test then compares Violations with an exact list, in file order. A
 * second test runs the checker on the project's own tree, first making sure known files were read,
 * and expects no violations.
 */
#include "LayerChecker.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Creates the folders above the file before writing its text.
void Plant(const TTempDir& Dir, const std::string& File, const std::string& Text) {
  fs::create_directories(fs::path(Dir.File(File)).parent_path());
  WriteFileBytes(Dir.File(File), Text);
}

// A small tree with one file of each kind, planted includes marked by what they break.
TEST(LayerChecker, NamesEveryIncludeThatBreaksTheOrder) {
  TTempDir Dir("layers");
  Plant(Dir, "app/Commands.h", "#pragma once\n");
  Plant(Dir, "platform/EventQueue.h", "#pragma once\n");
  Plant(Dir, "tests/fixtures/TempDir.h", "#pragma once\n");
  Plant(Dir, "app/Commands.cpp",
        "#include \"app/Commands.h\"\n"
        "#include \"pop3/Pop3Session.h\"\n"
        "#include \"imap/ImapSession.h\"\n"
        "#include \"wine/Registry.h\"\n" // through disinfect: still downward
        "#include <net/if.h>\n"          // a system header, not the net layer
        "#include <vector>\n"
        "// #include \"ui/MainWindow.h\"\n");
  // The same includes here are allowed, so this file yields nothing.
  Plant(Dir, "app/MailboxSessionFactory.cpp",
        "#include \"pop3/Pop3Session.h\"\n#include \"imap/ImapSession.h\"\n");
  Plant(Dir, "mail/MailMessage.cpp",
        "#include \"mail/MailMessage.h\"\n"
        "#include \"platform/EventQueue.h\"\n"
        "#include \"pop3/Pop3Session.h\"\n"
        "  #  include <app/Commands.h>\n");
  Plant(Dir, "imap/ImapSession.cpp",
        "#include \"mailbox/MailboxSession.h\"\n#include \"net/TcpClient.h\"\n"
        "#include \"mail/StrUtils.h\"\n#include \"pop3/Pop3Session.h\"\n");
  Plant(Dir, "pop3/Pop3Session.cpp", "#include \"imap/ImapSession.h\"\n");
  Plant(Dir, "settings/SettingsFile.h", "#include \"wine/Registry.h\"\n");
  Plant(Dir, "net/TcpSocket.cpp", "#include \"../app/Commands.h\"\n");
  Plant(Dir, "platform/Timer.cpp",
        "#include <QObject>\n#include <QtCore/QTimer>\n#include <queue>\n#include <Qt>\n");
  // settings lies below app, so ui may include it even though the file does not exist; quoting is
  // enough. Qt is allowed in ui.
  Plant(Dir, "ui/MainWindow.cpp",
        "#include \"ui/MainWindow.h\"\n#include \"app/Commands.h\"\n#include \"settings/x.h\"\n"
        "#include <QWidget>\n#include <QtWidgets/QLabel>\n");
  // Fixtures are allowed in a layer's tests; pop3 lies above net.
  Plant(Dir, "tests/net/TcpClientTest.cpp",
        "#include \"net/TcpClient.h\"\n#include \"fixtures/TempDir.h\"\n"
        "#include \"platform/EventQueue.h\"\n#include \"pop3/Pop3Session.h\"\n");
  // Fixtures stand on platform alone, so app is refused.
  Plant(Dir, "tests/fixtures/Dovecot.cpp",
        "#include \"fixtures/Dovecot.h\"\n#include \"app/Commands.h\"\n");
  // "MainWindowTest.moc" has no folder and no Qt name, so it passes.
  Plant(Dir, "tests/ui/MainWindowTest.cpp",
        "#include \"ui/MainWindow.h\"\n#include <QtTest>\n#include \"MainWindowTest.moc\"\n");
  // Tests of a layer below ui may not use Qt either.
  Plant(Dir, "tests/mail/MailTest.cpp", "#include <QString>\n");
  Plant(
      Dir, "bench/Bench.cpp",
      "#include \"app/Commands.h\"\n#include \"fixtures/TempDir.h\"\n#include \"ui/MainWindow.h\"\n"
      "#include <QtTest>\n#include \"../tests/fixtures/TempDir.h\"\n");
  // Neither file is read: docs/ is not searched and .md is not a source extension.
  Plant(Dir, "docs/Notes.cpp", "#include \"ui/MainWindow.h\"\n");
  Plant(Dir, "mail/README.md", "#include \"ui/MainWindow.h\"\n");

  // Sorted by path, then line: "app/" before "bench/" before "imap/", and so on to "tests/net/".
  // The factory file contributes nothing.
  const std::vector<std::string> Expected = {
      "app/Commands.cpp:2: includes \"pop3/Pop3Session.h\": the commands reach a protocol only "
      "through app/MailboxSessionFactory.cpp",
      "app/Commands.cpp:3: includes \"imap/ImapSession.h\": the commands reach a protocol only "
      "through app/MailboxSessionFactory.cpp",
      "bench/Bench.cpp:5: includes \"../tests/fixtures/TempDir.h\": a path that climbs out of its "
      "folder",
      "imap/ImapSession.cpp:4: includes \"pop3/Pop3Session.h\": imap may not depend on pop3",
      "mail/MailMessage.cpp:3: includes \"pop3/Pop3Session.h\": mail may not depend on pop3",
      "mail/MailMessage.cpp:4: includes <app/Commands.h>: mail may not depend on app",
      "net/TcpSocket.cpp:1: includes \"../app/Commands.h\": a path that climbs out of its folder",
      "platform/Timer.cpp:1: includes <QObject>: Qt headers belong in ui/",
      "platform/Timer.cpp:2: includes <QtCore/QTimer>: Qt headers belong in ui/",
      "platform/Timer.cpp:4: includes <Qt>: Qt headers belong in ui/",
      "pop3/Pop3Session.cpp:1: includes \"imap/ImapSession.h\": pop3 may not depend on imap",
      "settings/SettingsFile.h:1: includes \"wine/Registry.h\": settings may not depend on wine",
      "tests/fixtures/Dovecot.cpp:2: includes \"app/Commands.h\": tests/fixtures may not depend on "
      "app",
      "tests/mail/MailTest.cpp:1: includes <QString>: Qt headers belong in ui/",
      "tests/net/TcpClientTest.cpp:4: includes \"pop3/Pop3Session.h\": tests/net may not depend on "
      "pop3",
  };
  EXPECT_EQ(Expected, TLayerChecker(Dir.Path()).Violations());
}

// The project's own tree keeps the order.
TEST(LayerChecker, SourceTreeKeepsTheLayerOrder) {
  // The source directory is given at compile time.
  TLayerChecker Checker(VELTRANE_SOURCE_DIR);
  const std::vector<std::string> Files = Checker.Files();
  // A wrong root would pass with nothing read.
  for (const char* Known : {"platform/EventQueue.h", "mail/MailMessage.cpp", "ui/MainWindow.cpp",
                            "tests/fixtures/TempDir.h", "bench/BenchClock.h"})
    EXPECT_NE(Files.end(), std::find(Files.begin(), Files.end(), Known)) << Known;
  std::string Report;
  // Joined into one string, so a failure prints every offending line at once.
  for (const std::string& Line : Checker.Violations())
    Report += Line + "\n";
  EXPECT_EQ("", Report);
}

} // namespace
