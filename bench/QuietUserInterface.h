/*
 * Stands in for the window in headless runs. Every display call is dropped and rows are only
 * counted. Event pumping is passed on to the given queue so that sessions still make progress;
 * that queue is held by reference and must outlive this object.
 */
#pragma once

#include "app/Commands.h"

#include <string>

// The window's operations reduced to what a headless run needs: rows are counted, nothing shows.
class TQuietUserInterface : public TUserInterface {
public:
  explicit TQuietUserInterface(TEventQueue& Queue) : FQueue(Queue) {}
  void SetStatusText(const std::string&) override {}
  void SetCountText(const std::string&) override {}
  void SetProgress(int, int) override {}
  void ClearRows() override { FRows = 0; }
  // Returns the count before incrementing it, so the first row after ClearRows gets handle 0 and
  // RowCount then reports 1.
  TRow AddRow() override { return FRows++; }
  void AddCell(TRow, const std::string&) override {}
  int RowCount() override { return FRows; }
  bool IsRowChecked(int) override { return false; }
  std::string GetCell(int, int) override { return std::string(); }
  void SetRowKey(TRow, const std::string&) override {}
  std::string GetRowKey(int) override { return std::string(); }
  void ShowNotice(const std::string&) override {}
  void SetBusyCursor(bool) override {}
  void SetCleanButtonEnabled(bool) override {}
  void PumpEvents() override { FQueue.PumpEvents(); }
  void ShowSettingsDialog() override {}

private:
  TEventQueue& FQueue;
  int FRows = 0;
};
