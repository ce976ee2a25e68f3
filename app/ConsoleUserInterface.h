#pragma once

#include "app/UserInterface.h"
#include "platform/EventQueue.h"

#include <ostream>
#include <string>
#include <vector>

// The user-interface operations of the command line: status texts, the count and notices go
// to the error stream as lines, each finished report row to the output stream as one
// tab-separated line (number, from, subject, date, size). Nothing waits for a user: there are
// no checked rows and no dialogs.
class TConsoleUserInterface : public TUserInterface {
public:
  TConsoleUserInterface(TEventQueue& Queue, std::ostream& Out, std::ostream& Err);

  void SetStatusText(const std::string& Text) override;
  void SetCountText(const std::string& Text) override;
  void SetProgress(int Position, int Total) override;
  void ClearRows() override;
  TRow AddRow() override;
  void AddCell(TRow Row, const std::string& Text) override;
  int RowCount() override;
  bool IsRowChecked(int Row) override;
  std::string GetCell(int Row, int Column) override;
  void SetRowKey(TRow Row, const std::string& Key) override;
  std::string GetRowKey(int Row) override;
  // False once a row could not be written to the output stream (a closed pipe, a full disk);
  // the reason was written to the error stream.
  bool RowsShown() override { return !FRowsLost; }
  void ShowNotice(const std::string& Text) override;
  void SetBusyCursor(bool On) override;
  void SetCleanButtonEnabled(bool Enabled) override;
  void PumpEvents() override;
  void ShowSettingsDialog() override;

  // Writes an error line; the command line's own messages use it too.
  void ShowError(const std::string& Text);

  // The status text shown last; empty before the first.
  const std::string& LastStatus() const { return FLastStatus; }
  // The notices shown so far, in order.
  const std::vector<std::string>& Notices() const { return FNotices; }

private:
  // A text as one line: line breaks and tabs would split a line or a row's field.
  static std::string OneLine(const std::string& Text);
  void Line(std::ostream& Stream, const std::string& Text);

  struct TRowData {
    std::vector<std::string> Cells;
    std::string Key;
  };

  TEventQueue& FQueue;
  std::ostream& FOut;
  std::ostream& FErr;
  std::vector<TRowData> FRows;
  std::vector<std::string> FNotices;
  std::string FLastStatus;
  bool FRowsLost = false;
};
