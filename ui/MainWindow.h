#pragma once

#include "app/CommandResult.h"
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
class TCommands;
class TPasswordKeyring;
class TReportListView;
class TRepaintThrottle;

// The main window: the controls of the design, the user-interface operations over them, and
// the wiring of every command to the window's logic (TCommands), which it owns.
class TMainWindow : public QMainWindow, public TUserInterface {
  Q_OBJECT
public:
  // SettingsFile is the full path of login.inf; the program passes SettingsFileName(). Keyring
  // is where a password not kept in the file is (the desktop's Secret Service unless given).
  explicit TMainWindow(const std::string& SettingsFile, QWidget* Parent = nullptr,
                       std::shared_ptr<TPasswordKeyring> Keyring = nullptr);
  ~TMainWindow() override;

  TCommands& Commands() { return *FCommands; }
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

  void ShowAbout();
  void OpenWebLink();

  // Opens a web address in the user's browser; replaceable so that tests open nothing.
  std::function<bool(const QUrl&)> OpenUrl;

  QFrame* HeaderPanel;
  QLabel* ProgramIcon;
  QLabel* TitleLabel;
  QLabel* MoreSoftwareLabel;
  TClickLabel* WebLink;
  QLabel* CountLabel;
  QPushButton* CleanButton;
  QPushButton* DisinfectButton;
  QPushButton* CancelButton;
  QPushButton* ListButton;
  QPushButton* DeleteCheckedButton;
  QWidget* BodyPanel;
  QTreeWidget* FolderTree;
  QFrame* FolderSplitter;
  QWidget* ListPanel;
  TReportListView* ReportList;
  QFrame* MessageSplitter;
  QPlainTextEdit* MessageText;
  QPlainTextEdit* HeaderLinesText;
  QLabel* StatusPanel;
  QProgressBar* ProgressBar;
  QAction* SettingsAction;
  QAction* AboutAction;

protected:
  void closeEvent(QCloseEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void BuildControls();
  void PlaceRightAnchored();
  QTreeWidgetItem* Item(int Row) const;
  // Runs a command handler; what leaves it is shown in the default error box.
  void Guarded(const std::function<void()>& Handler);
  // A failed mailbox command's error, in the default error box.
  void ShowResult(const TCommandResult& Result);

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
  std::unique_ptr<TCommands> FCommands;
  bool FBusy = false;
  // Controls that keep their distance to the header's right edge.
  std::vector<std::pair<QWidget*, int>> FRightAnchored;
};
