#pragma once

#include <string>

// The operations through which the mailbox logic touches the window. The Qt main window is one
// implementation; tests use a recording one.
class TUserInterface {
public:
  // A row of the report list, by its index from 0; rows are only appended or all cleared.
  using TRow = int;

  virtual ~TUserInterface() = default;

  virtual void SetStatusText(const std::string& Text) = 0;
  virtual void SetCountText(const std::string& Text) = 0;
  // How far a run over the mailbox got: message Position of Total. Total 0 hides the
  // indicator, which is shown only while a run goes on.
  virtual void SetProgress(int Position, int Total) = 0;
  virtual void ClearRows() = 0;
  // Appends an empty, unchecked row.
  virtual TRow AddRow() = 0;
  // Appends the row's next column text: "No", "From", "Subject", "Date", "Size", "Spam".
  virtual void AddCell(TRow Row, const std::string& Text) = 0;
  virtual int RowCount() = 0;
  virtual bool IsRowChecked(int Row) = 0;
  // Column index from 0 over "No" .. "Spam"; empty for a cell not filled.
  virtual std::string GetCell(int Row, int Column) = 0;
  // An invisible record kept with a row: which message the row stands for, so that a later
  // deletion can make sure the number still names that message.
  virtual void SetRowKey(TRow Row, const std::string& Key) = 0;
  virtual std::string GetRowKey(int Row) = 0;
  // False once a report row could not be shown (the command line's output failed): what the
  // user was not shown must not be removed.
  virtual bool RowsShown() { return true; }
  // The plain notice: modal, no icon, one OK button, the application title as caption.
  virtual void ShowNotice(const std::string& Text) = 0;
  virtual void SetBusyCursor(bool On) = 0;
  virtual void SetCleanButtonEnabled(bool Enabled) = 0;
  // Handles every pending event once and returns without waiting.
  virtual void PumpEvents() = 0;
  virtual void ShowSettingsDialog() = 0;
};
