#pragma once

#include <string>
#include <vector>

// Reads the include lines of the source tree and names every one that breaks the layer order:
// an include of a layer that is not below the file's own (upward or sideways), a path that
// climbs out with "..", or a Qt header below ui/. Tests of a layer keep their layer's rules, the
// test fixtures stand on platform/ alone, and the benchmarks may use everything.
class TLayerChecker {
public:
  explicit TLayerChecker(std::string Root);

  // The source files read, relative to the root, in order.
  std::vector<std::string> Files() const;

  // One line per offending include, "file:line: what", in file order.
  std::vector<std::string> Violations() const;

private:
  void CheckFile(const std::string& File, std::vector<std::string>& Out) const;

  std::string FRoot;
};
