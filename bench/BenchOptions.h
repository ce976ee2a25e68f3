#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// The benchmarks' command line: "--name value" pairs and bare "--name" flags, each naming a
// variable to set. An unknown name, a name without its value, or a number that does not read
// (or lies below its least value) prints the usage line and ends the program with status 2, so
// that a mistyped option never runs a long benchmark with defaults.
class TBenchOptions {
public:
  explicit TBenchOptions(std::string Usage) : FUsage(std::move(Usage)) {}

  TBenchOptions& Number(const std::string& Name, int& Value, int Least = 1) {
    return Option(
        Name, [&Value, Least](const std::string& Text) { return ReadNumber(Text, Least, Value); });
  }

  TBenchOptions& Real(const std::string& Name, double& Value, double Least = 0) {
    return Option(Name, [&Value, Least](const std::string& Text) {
      char* End = nullptr;
      double Read = std::strtod(Text.c_str(), &End);
      if (Text.empty() || *End != '\0' || !(Read >= Least))
        return false;
      Value = Read;
      return true;
    });
  }

  // Comma-separated numbers, none below Least; an empty value is an empty list.
  TBenchOptions& Numbers(const std::string& Name, std::vector<int>& Values, int Least = 0) {
    return Option(Name, [&Values, Least](const std::string& Text) {
      std::vector<int> Read;
      std::stringstream In(Text);
      std::string Item;
      while (std::getline(In, Item, ',')) {
        Read.push_back(0);
        if (!ReadNumber(Item, Least, Read.back()))
          return false;
      }
      Values = Read;
      return true;
    });
  }

  TBenchOptions& Text(const std::string& Name, std::string& Value) {
    return Option(Name, [&Value](const std::string& Text) {
      Value = Text;
      return true;
    });
  }

  // A bare flag: its presence sets Value to Set.
  TBenchOptions& Flag(const std::string& Name, bool& Value, bool Set = true) {
    FFlags[Name] = [&Value, Set] { Value = Set; };
    return *this;
  }

  void Parse(int Argc, char** Argv) const {
    for (int I = 1; I < Argc; ++I) {
      if (auto Flag = FFlags.find(Argv[I]); Flag != FFlags.end()) {
        Flag->second();
        continue;
      }
      auto It = FSetters.find(Argv[I]);
      if (It == FSetters.end() || I + 1 >= Argc || !It->second(Argv[I + 1]))
        Fail(Argv[I]);
      ++I;
    }
  }

private:
  TBenchOptions& Option(const std::string& Name, std::function<bool(const std::string&)> Set) {
    FSetters[Name] = std::move(Set);
    return *this;
  }

  static bool ReadNumber(const std::string& Text, int Least, int& Value) {
    char* End = nullptr;
    long Read = std::strtol(Text.c_str(), &End, 10);
    if (Text.empty() || *End != '\0' || Read < Least || Read > 1000000000L)
      return false;
    Value = static_cast<int>(Read);
    return true;
  }

  [[noreturn]] void Fail(const char* Option) const {
    std::fprintf(stderr, "bad option or value at %s\nusage: %s\n", Option, FUsage.c_str());
    std::exit(2);
  }

  std::string FUsage;
  std::map<std::string, std::function<bool(const std::string&)>> FSetters;
  std::map<std::string, std::function<void()>> FFlags;
};
