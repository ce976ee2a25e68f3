#pragma once

#include "app/UserInterface.h"
#include "ui/QtEventQueue.h"

#include <QMainWindow>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class TClickLabel;
class TForm1;
class TQZListView;
class TRepaintThrottle;

// The main window: the controls of the design, the user-interface operations over them, and
// the wiring of every command to the window's logic (TForm1), which it owns.
class TMainWindow : public QMainWindow, public TUserInterface {
  Q_OBJECT
public:
  // SettingsFile is the full path of login.inf; the program passes SettingsFileName().
  explicit TMainWindow(const std::string& SettingsFile, QWidget* Parent = nullptr);
  ~TMainWindow() override;

  TForm1& Form() { return *FForm; }
  TQtEventQueue& Queue() { return FQueue; }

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
  void ShowNotice(const std::string& Text) override;
  void SetBusyCursor(bool On) override;
  void SetCleanButtonEnabled(bool Enabled) override;
  void PumpEvents() override;
  void ShowSettingsDialog() override;

  // Draws every change still waiting for the drawing interval.
  void FlushDrawing();

  void About1Click();
  void Label3Click();

  // Opens a web address in the user's browser; replaceable so that tests open nothing.
  std::function<bool(const QUrl&)> OpenUrl;

  QFrame* Panel3;
  QLabel* ProgramIcon;
  QLabel* Label1;
  QLabel* Label2;
  TClickLabel* Label3;
  QLabel* lblCount;
  QPushButton* btnListTarvo;
  QPushButton* btnDisinfect;
  QPushButton* btnCancel;
  QPushButton* btnListAll;
  QPushButton* btnDeleteSelected;
  QWidget* Panel1;
  QTreeWidget* TreeView1;
  QFrame* Splitter1;
  QWidget* Panel2;
  TQZListView* lstEmails;
  QFrame* Splitter2;
  QPlainTextEdit* memMessage;
  QPlainTextEdit* Memo1;
  QLabel* StatusPanel;
  QProgressBar* ProgressBar;
  QAction* Settings1;
  QAction* About1;

protected:
  void closeEvent(QCloseEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void BuildControls();
  void PlaceRightAnchored();
  QTreeWidgetItem* Item(int Row) const;
  // Runs a command handler; what leaves it is shown in the default error box.
  void Guarded(const std::function<void()>& Handler);

  // Texts, the progress and new rows reach their widgets at the screen's rate, not the
  // logic's: each is kept here and applied through its throttle.
  void ApplyStatus();
  void ApplyCount();
  void ApplyProgress();
  void ApplyRows();

  TQtEventQueue FQueue;
  QString FStatusText;
  QString FCountText;
  int FProgressPosition = 0;
  int FProgressTotal = 0;
  // Rows added by the logic and not yet in the list; row numbers count them after the list's.
  std::vector<QTreeWidgetItem*> FNewRows;
  TRepaintThrottle* FStatusThrottle;
  TRepaintThrottle* FCountThrottle;
  TRepaintThrottle* FProgressThrottle;
  TRepaintThrottle* FRowsThrottle;
  std::unique_ptr<TForm1> FForm;
  bool FBusy = false;
  // Controls that keep their distance to the header's right edge.
  std::vector<std::pair<QWidget*, int>> FRightAnchored;
};
