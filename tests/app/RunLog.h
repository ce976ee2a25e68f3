#pragma once

// The user-interface calls a cleaning run makes, as the recording interface writes them down.

#include <string>
#include <vector>

namespace RunLogText {

using Lines = std::vector<std::string>;

inline std::string Skipping(int N, const std::string& Subject, int Size) {
  return "Status: Skipping Message No:" + std::to_string(N) + ": Subject:" + Subject +
         "; Size:" + std::to_string(Size);
}

inline std::string Deleting(int N, const std::string& Subject, int Size) {
  return "Status: Deleting Message No: " + std::to_string(N) + ": Subject:" + Subject +
         "; Size:" + std::to_string(Size);
}

// The calls of a run that logs in and examines its messages, around the given middle part.
inline Lines RunLog(const std::string& Count, const Lines& Middle, const Lines& Closing) {
  Lines Log{"Button: disabled",
            "ClearRows",
            "Cursor: busy",
            "Status: Connecting.",
            "Status: Connected.",
            "Status: Login successful.",
            "Count: Total messages:" + Count};
  Log.insert(Log.end(), Middle.begin(), Middle.end());
  Log.insert(Log.end(), Closing.begin(), Closing.end());
  Log.push_back("Cursor: normal");
  Log.push_back("Button: enabled");
  return Log;
}

} // namespace RunLogText
