#pragma once

#include "app/UserInterface.h"
#include "platform/EventQueue.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

// The user-interface operations as a transcript: every call that shows something is logged in
// order, rows are kept in memory, and PumpEvents handles the test's event queue.
class TRecordingUserInterface : public TUserInterface {
public:
  struct TRowData {
    std::vector<std::string> Cells;
    bool Checked = false;
    std::string Key;
  };

  explicit TRecordingUserInterface(TEventQueue& Queue) : FQueue(Queue) {}

  void SetStatusText(const std::string& Text) override { Log.push_back("Status: " + Text); }
  void SetCountText(const std::string& Text) override { Log.push_back("Count: " + Text); }
  // Kept apart from the log: one entry per message would drown the transcript.
  void SetProgress(int Position, int Total) override { Progress.emplace_back(Position, Total); }
  void ClearRows() override {
    Log.push_back("ClearRows");
    Rows.clear();
  }
  TRow AddRow() override {
    Rows.emplace_back();
    return static_cast<TRow>(Rows.size() - 1);
  }
  void AddCell(TRow Row, const std::string& Text) override { Rows.at(Row).Cells.push_back(Text); }
  int RowCount() override { return static_cast<int>(Rows.size()); }
  bool IsRowChecked(int Row) override { return Rows.at(Row).Checked; }
  std::string GetCell(int Row, int Column) override {
    const auto& Cells = Rows.at(Row).Cells;
    return Column < static_cast<int>(Cells.size()) ? Cells[Column] : std::string();
  }
  void SetRowKey(TRow Row, const std::string& Key) override { Rows.at(Row).Key = Key; }
  std::string GetRowKey(int Row) override { return Rows.at(Row).Key; }
  void ShowNotice(const std::string& Text) override {
    Log.push_back("Notice: " + Text);
    if (OnNotice)
      OnNotice(Text);
  }
  void SetBusyCursor(bool On) override { Log.push_back(On ? "Cursor: busy" : "Cursor: normal"); }
  void SetCleanButtonEnabled(bool Enabled) override {
    Log.push_back(Enabled ? "Button: enabled" : "Button: disabled");
  }
  void PumpEvents() override {
    ++Pumps;
    if (OnPump)
      OnPump();
    FQueue.PumpEvents();
  }
  void ShowSettingsDialog() override { Log.push_back("SettingsDialog"); }

  // The log lines of one kind ("Status: ", "Notice: " ...), in order.
  std::vector<std::string> Only(const std::string& Prefix) const {
    std::vector<std::string> Out;
    for (const auto& L : Log)
      if (L.compare(0, Prefix.size(), Prefix) == 0)
        Out.push_back(L);
    return Out;
  }

  std::vector<std::string> Log;
  std::vector<TRowData> Rows;
  std::vector<std::pair<int, int>> Progress;
  int Pumps = 0;
  std::function<void()> OnPump;
  std::function<void(const std::string&)> OnNotice;

private:
  TEventQueue& FQueue;
};
