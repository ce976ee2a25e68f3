#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

// The benchmarks' command line: "--name value" pairs, each naming a variable to set. An unknown
// name, a name without a value, or a number that does not read (or lies below its least value)
// prints the usage line and ends the program with status 2, so that a mistyped option never
// runs a long benchmark with defaults.
class TBenchOptions {
public:
  explicit TBenchOptions(std::string Usage) : FUsage(std::move(Usage)) {}

  TBenchOptions& Number(const std::string& Name, int& Value, int Least = 1) {
    FSetters[Name] = [&Value, Least](const std::string& Text) {
      char* End = nullptr;
      long Read = std::strtol(Text.c_str(), &End, 10);
      if (Text.empty() || *End != '\0' || Read < Least || Read > 1000000000L)
        return false;
      Value = static_cast<int>(Read);
      return true;
    };
    return *this;
  }

  TBenchOptions& Text(const std::string& Name, std::string& Value) {
    FSetters[Name] = [&Value](const std::string& Text) {
      Value = Text;
      return true;
    };
    return *this;
  }

  void Parse(int Argc, char** Argv) const {
    for (int I = 1; I < Argc; I += 2) {
      auto It = FSetters.find(Argv[I]);
      if (It == FSetters.end() || I + 1 >= Argc || !It->second(Argv[I + 1]))
        Fail(Argv[I]);
    }
  }

private:
  [[noreturn]] void Fail(const char* Option) const {
    std::fprintf(stderr, "bad option or value at %s\nusage: %s\n", Option, FUsage.c_str());
    std::exit(2);
  }

  std::string FUsage;
  std::map<std::string, std::function<bool(const std::string&)>> FSetters;
};
