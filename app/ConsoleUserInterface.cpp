/*
 * Implements the command-line user interface. Status, count, notice and error texts go to the
 * error stream as single lines. Report rows are kept in memory, and each row is printed to the
 * output stream as one tab-separated line when its fifth cell arrives. After the first failed
 * write, no more rows are printed and the reason is reported once. Progress, cursor, button and
 * dialog calls do nothing, and no row is ever checked.
 */
#include "app/ConsoleUserInterface.h"

#include <cerrno>
#include <cstring>

namespace {

// The report row is printed once its first five cells (number to size) are there.
constexpr std::size_t RowCells = 5;

} // namespace

TConsoleUserInterface::TConsoleUserInterface(TEventQueue& Queue, std::ostream& Out,
                                             std::ostream& Err)
    : FQueue(Queue), FOut(Out), FErr(Err) {}

// Replaces each break or tab with a space and keeps the length, so "a\tb\nc" becomes "a b c".
std::string TConsoleUserInterface::OneLine(const std::string& Text) {
  std::string Out = Text;
  for (char& C : Out)
    if (C == '\n' || C == '\r' || C == '\t')
      C = ' ';
  return Out;
}

void TConsoleUserInterface::Line(std::ostream& Stream, const std::string& Text) {
  // Flushed line by line, so that a reader of a pipe sees the run as it goes.
  Stream << Text << '\n' << std::flush;
}

void TConsoleUserInterface::SetStatusText(const std::string& Text) {
  FLastStatus = Text;
  Line(FErr, OneLine(Text));
}

void TConsoleUserInterface::SetCountText(const std::string& Text) {
  Line(FErr, OneLine(Text));
}

void TConsoleUserInterface::SetProgress(int, int) {}

void TConsoleUserInterface::ClearRows() {
  FRows.clear();
}

TUserInterface::TRow TConsoleUserInterface::AddRow() {
  FRows.emplace_back();
  // The new row's index is its position, so the third row added gets 2; indexes stay valid until
  // ClearRows.
  return static_cast<TRow>(FRows.size() - 1);
}

void TConsoleUserInterface::AddCell(TRow Row, const std::string& Text) {
  if (Row < 0 || Row >= RowCount())
    return;
  std::vector<std::string>& Cells = FRows[static_cast<std::size_t>(Row)].Cells;
  Cells.push_back(Text);
  // Only the fifth cell triggers printing; a sixth cell, such as a look-up verdict, is stored for
  // GetCell but never printed.
  if (Cells.size() != RowCells)
    return;
  std::string Joined;
  for (std::size_t I = 0; I < RowCells; ++I) {
    if (I > 0)
      Joined += '\t';
    Joined += OneLine(Cells[I]);
  }
  // After a lost write, rows are still stored but no longer printed, so the error line appears
  // only once.
  if (FRowsLost)
    return;
  // Cleared so that an errno left over from earlier is not reported as the cause of this write's
  // failure.
  errno = 0;
  Line(FOut, Joined);
  if (!FOut.good()) {
    const int Error = errno;
    FRowsLost = true;
    Line(FErr, "veltrane: the standard output cannot take the list of recognised emails" +
                   (Error != 0 ? ": " + std::string(std::strerror(Error)) : std::string()));
  }
}

int TConsoleUserInterface::RowCount() {
  return static_cast<int>(FRows.size());
}

bool TConsoleUserInterface::IsRowChecked(int) {
  return false;
}

std::string TConsoleUserInterface::GetCell(int Row, int Column) {
  // A negative or out-of-range row or column yields an empty string.
  if (Row < 0 || Row >= RowCount() || Column < 0)
    return std::string();
  const std::vector<std::string>& Cells = FRows[static_cast<std::size_t>(Row)].Cells;
  return static_cast<std::size_t>(Column) < Cells.size() ? Cells[static_cast<std::size_t>(Column)]
                                                         : std::string();
}

void TConsoleUserInterface::SetRowKey(TRow Row, const std::string& Key) {
  if (Row >= 0 && Row < RowCount())
    FRows[static_cast<std::size_t>(Row)].Key = Key;
}

std::string TConsoleUserInterface::GetRowKey(int Row) {
  return Row >= 0 && Row < RowCount() ? FRows[static_cast<std::size_t>(Row)].Key : std::string();
}

void TConsoleUserInterface::ShowNotice(const std::string& Text) {
  FNotices.push_back(Text);
  Line(FErr, OneLine(Text));
}

void TConsoleUserInterface::ShowError(const std::string& Text) {
  Line(FErr, "veltrane: " + OneLine(Text));
}

void TConsoleUserInterface::SetBusyCursor(bool) {}

void TConsoleUserInterface::SetCleanButtonEnabled(bool) {}

void TConsoleUserInterface::PumpEvents() {
  FQueue.PumpEvents();
}

void TConsoleUserInterface::ShowSettingsDialog() {}
