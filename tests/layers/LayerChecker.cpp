/*
 * Reports every include line in the source tree that breaks the layer table. Files gathers the .h
 * and .cpp files under each layer folder, bench and tests, sorted. Violations passes each file to
 * CheckFile. CheckFile gets the file's TRule from RuleFor, whose allowed set is built by Below as
 * everything reachable downward in LayerBase. It then matches each include line and reports
 * climbing paths, project folders outside the allowed set, protocol includes in app outside the
 * session factory, and Qt headers where the rule has no Qt.
 */
#include "LayerChecker.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace fs = std::filesystem;

namespace {

// Each layer and the layers it builds on directly; a layer may include everything it reaches
// downward from here.
const std::map<std::string, std::vector<std::string>> LayerBase = {
    {"ui", {"app"}},
    {"app", {"pop3", "imap", "mailbox", "mail", "net", "settings", "disinfect", "platform"}},
    {"pop3", {"mailbox", "net", "mail", "platform"}},
    {"imap", {"mailbox", "net", "mail", "platform"}},
    {"mailbox", {"platform"}},
    {"net", {"platform"}},
    {"mail", {"platform"}},
    {"settings", {"platform"}},
    {"disinfect", {"wine", "platform"}},
    {"wine", {"platform"}},
    {"platform", {}},
};

// Fixtures live in tests/fixtures but are included as "fixtures/...", so this name acts as one
// more folder in the checks.
const std::string Fixtures = "fixtures";

// The commands speak to the mailbox through the protocol-neutral session; only the one place
// that makes a session from the settings knows which protocols exist.
const std::set<std::string> Protocols = {"pop3", "imap"};
const std::string SessionFactory = "app/MailboxSessionFactory.cpp";

// Iterative walk over LayerBase; the insert result keeps shared bases such as platform from being
// visited twice. The start layer itself is not added. Below("disinfect") gives {wine, platform};
// an unknown layer gives the empty set.
std::set<std::string> Below(const std::string& Layer) {
  std::set<std::string> Reached;
  std::vector<std::string> Open{Layer};
  while (!Open.empty()) {
    std::string Next = Open.back();
    Open.pop_back();
    auto It = LayerBase.find(Next);
    if (It == LayerBase.end())
      continue;
    for (const std::string& Base : It->second)
      if (Reached.insert(Base).second)
        Open.push_back(Base);
  }
  return Reached;
}

// What a folder may include besides itself, and whether it may include Qt.
struct TRule {
  std::string Name;
  std::set<std::string> Allowed;
  // Name appears in every "may not depend on" message.
  bool Qt = false;
};

// The rule for a file, from its path relative to the root; false for files outside the layers.
bool RuleFor(const std::string& File, TRule& Rule) {
  std::vector<std::string> Parts;
  for (const auto& Part : fs::path(File))
    Parts.push_back(Part.string());
  if (Parts.size() < 2)
    return false;
  std::string Folder = Parts[0];
  if (LayerBase.count(Folder) != 0) {
    Rule = TRule{Folder, Below(Folder), Folder == "ui"};
    Rule.Allowed.insert(Folder);
    return true;
  }
  // The benchmarks stand above every layer; some drive the window itself.
  if (Folder == "bench") {
    Rule = TRule{"bench", Below("ui"), true};
    Rule.Allowed.insert({"ui", Fixtures});
    return true;
  }
  if (Folder != "tests" || Parts.size() < 3)
    return false;
  const std::string& Sub = Parts[1];
  if (Sub == Fixtures) {
    Rule = TRule{"tests/fixtures", {Fixtures, "platform"}, false};
    return true;
  }
  if (LayerBase.count(Sub) != 0) {
    Rule = TRule{"tests/" + Sub, Below(Sub), Sub == "ui"};
    Rule.Allowed.insert({Sub, Fixtures});
    return true;
  }
  // Other test folders (fuzzing, this checker) may use any layer but the window.
  Rule = TRule{"tests/" + Sub, Below("app"), false};
  Rule.Allowed.insert({"app", Fixtures});
  return true;
}

bool IsQtHeader(const std::string& Header) {
  // Module matches "Qt", "QtTest" and "QtCore/QTimer"; Class matches "QObject" or "QString".
  // Lowercase names such as <queue> match neither.
  static const std::regex Module("^Qt([A-Z0-9].*)?(/.*)?$");
  static const std::regex Class("^Q[A-Z][A-Za-z0-9]*$");
  return std::regex_match(Header, Module) || std::regex_match(Header, Class);
}

} // namespace

TLayerChecker::TLayerChecker(std::string Root) : FRoot(std::move(Root)) {}

// Missing folders are skipped. The error_code overloads stop a walk at its first error instead of
// throwing. Paths are made relative, with '/' separators, so RuleFor and the messages see the same
// form everywhere.
std::vector<std::string> TLayerChecker::Files() const {
  std::vector<std::string> Found;
  std::vector<fs::path> Tops;
  for (const auto& [Layer, Base] : LayerBase)
    Tops.push_back(fs::path(FRoot) / Layer);
  Tops.push_back(fs::path(FRoot) / "bench");
  Tops.push_back(fs::path(FRoot) / "tests");
  for (const fs::path& Top : Tops) {
    std::error_code Error;
    if (!fs::is_directory(Top, Error))
      continue;
    for (auto It = fs::recursive_directory_iterator(Top, Error);
         !Error && It != fs::recursive_directory_iterator(); It.increment(Error)) {
      std::string Extension = It->path().extension().string();
      if (It->is_regular_file() && (Extension == ".h" || Extension == ".cpp"))
        Found.push_back(fs::relative(It->path(), FRoot).generic_string());
    }
  }
  // Sorting gives Violations its file order.
  std::sort(Found.begin(), Found.end());
  return Found;
}

std::vector<std::string> TLayerChecker::Violations() const {
  std::vector<std::string> Out;
  for (const std::string& File : Files())
    CheckFile(File, Out);
  return Out;
}

void TLayerChecker::CheckFile(const std::string& File, std::vector<std::string>& Out) const {
  TRule Rule;
  if (!RuleFor(File, Rule))
    return;
  // Allows spaces around '#' and before "include"; an include behind "//" does not match, because
  // '#' must come first on the line. Group 1 is the opening delimiter, group 2 the header.
  static const std::regex Include(R"(^\s*#\s*include\s*([<"])([^>"]*)[>"])");
  std::ifstream In(fs::path(FRoot) / File);
  std::string Line;
  for (int Number = 1; std::getline(In, Line); ++Number) {
    std::smatch Match;
    if (!std::regex_search(Line, Match, Include))
      continue;
    const bool Quoted = Match[1] == "\"";
    const std::string Header = Match[2];
    const std::string Where = File + ":" + std::to_string(Number) + ": includes " +
                              (Quoted ? "\"" + Header + "\"" : "<" + Header + ">") + ": ";
    // ".." is reported whatever the rule allows, even when it points to an allowed folder.
    if (Header.find("..") != std::string::npos) {
      Out.push_back(Where + "a path that climbs out of its folder");
      continue;
    }
    const auto Slash = Header.find('/');
    // A header without '/' has folder "", which is never a layer, so it can only be judged as a Qt
    // header.
    const std::string Folder = Slash == std::string::npos ? "" : Header.substr(0, Slash);
    // A layer-named folder counts as the project's only when quoted or when the file exists under
    // the root or under tests/. <net/if.h> is a system header, while <app/Commands.h> counts if
    // app/Commands.h exists.
    const bool Project = (LayerBase.count(Folder) != 0 || Folder == Fixtures) &&
                         (Quoted || fs::exists(fs::path(FRoot) / Header) ||
                          fs::exists(fs::path(FRoot) / "tests" / Header));
    if (Project) {
      if (Rule.Allowed.count(Folder) == 0)
        Out.push_back(Where + Rule.Name + " may not depend on " + Folder);
      else if (Rule.Name == "app" && Protocols.count(Folder) != 0 && File != SessionFactory)
        Out.push_back(Where + "the commands reach a protocol only through " + SessionFactory);
    } else if (IsQtHeader(Header) && !Rule.Qt) {
      Out.push_back(Where + "Qt headers belong in ui/");
    }
  }
}
