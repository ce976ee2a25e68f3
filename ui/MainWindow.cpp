/*
 * Builds the main window's header, list area and status bar at the design's pixel positions, and
 * carries out the interface operations that the command logic calls on it. Button and menu
 * commands run through Guarded, which reports escaped exceptions, drops a busy cursor left by a
 * failure and then flushes drawing. The status text, count, progress and new rows are first stored
 * in fields and reach their widgets only when their repaint throttle fires or FlushDrawing forces
 * it. Until then, new rows wait in FNewRows, and row numbers run across the list's items and then
 * the waiting ones. Header resize events move the right-anchored texts.
 */
#include "ui/MainWindow.h"

#include "app/Commands.h"
#include "platform/DateTime.h"
#include "ui/AboutBox.h"
#include "ui/Artwork.h"
#include "ui/ClickLabel.h"
#include "ui/MessageBoxes.h"
#include "ui/QtText.h"
#include "ui/RepaintThrottle.h"
#include "ui/ReportListView.h"
#include "ui/SettingsDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// The client width of the design's 870-pixel window; right anchors are measured from it.
constexpr int DesignClientWidth = 862;
constexpr int DesignClientHeight = 611;
// The header, a few rows of the list and the status bar.
constexpr int MinimumClientHeight = 240;
// The count's box at the design's size, and the least room between the header's controls.
constexpr int CountBoxWidth = 250;
constexpr int HeaderSpacing = 8;

// Per-row data, each under a role of its own: every cell's bytes in its column; in column 0 the
// number of filled cells and the row key.
constexpr int CellBytesRole = Qt::UserRole;
constexpr int FilledRole = Qt::UserRole + 1;
constexpr int KeyRole = Qt::UserRole + 2;

// Copies exactly S.size() bytes, so embedded zero bytes are kept.
QByteArray Bytes(const std::string& S) {
  return QByteArray(S.data(), static_cast<qsizetype>(S.size()));
}

} // namespace

// FCommands is built in the initializer list with a reference to FQueue, which is declared earlier
// and so already constructed; the throttles are created in the body, before BuildControls runs and
// before stored settings are loaded.
TMainWindow::TMainWindow(const std::string& SettingsFile, QWidget* Parent,
                         std::shared_ptr<TPasswordKeyring> Keyring)
    : QMainWindow(Parent),
      FCommands(std::make_unique<TCommands>(*this, FQueue, SettingsFile, std::move(Keyring))) {
  FStatusThrottle = new TRepaintThrottle([this] { ApplyStatus(); }, this);
  FCountThrottle = new TRepaintThrottle([this] { ApplyCount(); }, this);
  FProgressThrottle = new TRepaintThrottle([this] { ApplyProgress(); }, this);
  FRowsThrottle = new TRepaintThrottle([this] { ApplyRows(); }, this);
  OpenUrl = [](const QUrl& Url) { return QDesktopServices::openUrl(Url); };
  // DecodeDate fills in the year, month and day from the double, and the date is written in the
  // system locale's short format.
  FCommands->FormatDate = [](double DateTime) {
    int Year, Month, Day;
    DecodeDate(DateTime, Year, Month, Day);
    return QLocale::system().toString(QDate(Year, Month, Day), QLocale::ShortFormat).toStdString();
  };
  // An exception from a queued handler is rethrown inside CallGuarded, so it takes the same path
  // as one thrown by a command.
  FQueue.OnHandlerException = [](std::exception_ptr E) {
    CallGuarded([E] { std::rethrow_exception(E); });
  };
  BuildControls();
  // Settings load only once the controls exist, and inside Guarded, so a failure while loading
  // goes to the error path instead of leaving the constructor.
  Guarded([this] { FCommands->LoadStoredSettings(); });
}

// Rows still waiting for the throttle are owned here, not by the list, so they are deleted by
// hand; a busy cursor that is still set is restored so the override cursor stack is left balanced.
TMainWindow::~TMainWindow() {
  qDeleteAll(FNewRows);
  if (FBusy)
    QApplication::restoreOverrideCursor();
}

void TMainWindow::BuildControls() {
  setObjectName(QStringLiteral("MainWindow"));
  setWindowTitle(QStringLiteral("QZ Veltrane"));
  setWindowIcon(ProductIcon());
  setFont(DesignFont());
  resize(DesignClientWidth, DesignClientHeight);

  SettingsAction = menuBar()->addAction(QStringLiteral("Settings"));
  SettingsAction->setObjectName(QStringLiteral("SettingsAction"));
  AboutAction = menuBar()->addAction(QStringLiteral("About"));
  AboutAction->setObjectName(QStringLiteral("AboutAction"));
  connect(SettingsAction, &QAction::triggered, this,
          [this] { Guarded([this] { FCommands->OpenSettings(); }); });
  connect(AboutAction, &QAction::triggered, this, [this] { Guarded([this] { ShowAbout(); }); });

  auto* Central = new QWidget(this);
  Central->setObjectName(QStringLiteral("Central"));
  setCentralWidget(Central);
  auto* Rows = new QVBoxLayout(Central);
  Rows->setContentsMargins(0, 0, 0, 0);
  Rows->setSpacing(0);

  HeaderPanel = new QFrame(Central);
  HeaderPanel->setObjectName(QStringLiteral("HeaderPanel"));
  HeaderPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  HeaderPanel->setFixedHeight(81);
  Rows->addWidget(HeaderPanel);

  ProgramIcon = new QLabel(HeaderPanel);
  ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
  ProgramIcon->setGeometry(8, 8, 82, 27);
  ProgramIcon->setPixmap(ProductLogo());

  TitleLabel = new QLabel(QStringLiteral("Veltrane"), HeaderPanel);
  TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
  QFont TitleFont(QStringLiteral("Arial"));
  TitleFont.setStyleHint(QFont::SansSerif);
  TitleFont.setPixelSize(24);
  TitleFont.setBold(true);
  TitleLabel->setFont(TitleFont);
  QPalette Navy = TitleLabel->palette();
  Navy.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0x80));
  TitleLabel->setPalette(Navy);
  TitleLabel->move(96, 7);
  TitleLabel->adjustSize();

  // The link pair is laid out from the right: its design places hold the design font, and a
  // wider substitute font must not push the address past the window's edge.
  WebLink = new TClickLabel(HeaderPanel);
  WebLink->setObjectName(QStringLiteral("WebLink"));
  WebLink->setText(QLatin1String(MakerWebAddress));
  QFont LinkFont = DesignFont();
  LinkFont.setBold(true);
  LinkFont.setUnderline(true);
  WebLink->setFont(LinkFont);
  QPalette Blue = WebLink->palette();
  Blue.setColor(QPalette::WindowText, Qt::blue);
  WebLink->setPalette(Blue);
  WebLink->setCursor(Qt::PointingHandCursor);
  WebLink->adjustSize();
  // The link keeps its design right edge at 853 (715 + 138) and grows to the left when its text is
  // wider than 138 pixels: a 150-pixel text starts at x 703.
  int LinkWidth = qMax(138, WebLink->width());
  WebLink->setGeometry(715 + 138 - LinkWidth, 16, LinkWidth, WebLink->height());
  WebLink->OnClick = [this] { Guarded([this] { OpenWebLink(); }); };

  MoreSoftwareLabel = new QLabel(QStringLiteral("More software are available at "), HeaderPanel);
  MoreSoftwareLabel->setObjectName(QStringLiteral("MoreSoftwareLabel"));
  MoreSoftwareLabel->adjustSize();
  // The label ends 6 pixels left of the link's left edge and is at least 145 wide; right alignment
  // keeps a shorter text flush against the link.
  int LabelWidth = qMax(145, MoreSoftwareLabel->width());
  MoreSoftwareLabel->setGeometry(WebLink->x() - 6 - LabelWidth, 16, LabelWidth,
                                 MoreSoftwareLabel->height());
  MoreSoftwareLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);

  CountLabel = new QLabel(HeaderPanel);
  CountLabel->setObjectName(QStringLiteral("CountLabel"));
  CountLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
  CountLabel->setTextFormat(Qt::PlainText);
  // The count's box ends at x 854, 8 pixels short of the design client width, and is one text line
  // high.
  CountLabel->setGeometry(854 - CountBoxWidth, 40, CountBoxWidth,
                          CountLabel->fontMetrics().height());

  // Every header button shares the row at y 48 and a height of 25; only the left edge and the
  // width differ.
  auto AddButton = [&](const char* Name, const char* Text, int Left, int Width) {
    auto* B = new QPushButton(QLatin1String(Text), HeaderPanel);
    B->setObjectName(QLatin1String(Name));
    B->setGeometry(Left, 48, Width, 25);
    B->setAutoDefault(false);
    return B;
  };
  CleanButton = AddButton("CleanButton", "Delete Tarvo.F emails from Server", 8, 217);
  CleanButton->setToolTip(QStringLiteral(
      "Find and delete Tarvo.f viruses from email account without downloading them to "
      "computer."));
  DisinfectButton = AddButton("DisinfectButton", "Disinfect Tarvo.F Virus from Computer", 232, 217);
  DisinfectButton->setToolTip(
      QStringLiteral("Search and disinfect your computer from Tarvo.f viruses"));
  CancelButton = AddButton("CancelButton", "Cancel Operation", 456, 97);
  ListButton = AddButton("ListButton", "List", 592, 75);
  // Created hidden, yet their handlers are connected below like the others.
  ListButton->hide();
  DeleteCheckedButton = AddButton("DeleteCheckedButton", "Delete Selected", 672, 89);
  DeleteCheckedButton->hide();

  // Clean, List and Delete Selected return a result that ShowResult turns into an error box; the
  // results of Disinfect and Cancel are not examined here.
  connect(CleanButton, &QPushButton::clicked, this,
          [this] { Guarded([this] { ShowResult(FCommands->CleanMailbox()); }); });
  connect(DisinfectButton, &QPushButton::clicked, this,
          [this] { Guarded([this] { FCommands->Disinfect(); }); });
  connect(CancelButton, &QPushButton::clicked, this,
          [this] { Guarded([this] { FCommands->Cancel(); }); });
  connect(ListButton, &QPushButton::clicked, this,
          [this] { Guarded([this] { ShowResult(FCommands->ListMailbox()); }); });
  connect(DeleteCheckedButton, &QPushButton::clicked, this,
          [this] { Guarded([this] { ShowResult(FCommands->DeleteCheckedMessages()); }); });

  // Each anchored control records its design distance from the right edge; the count's box ends at
  // 854, so its gap is 862 - 854 = 8.
  for (QWidget* W : {static_cast<QWidget*>(MoreSoftwareLabel), static_cast<QWidget*>(WebLink),
                     static_cast<QWidget*>(CountLabel)})
    FRightAnchored.emplace_back(W, DesignClientWidth - (W->x() + W->width()));
  // The filter receives the header's resize events, on which PlaceRightAnchored runs.
  HeaderPanel->installEventFilter(this);
  // Narrower than this, the right-anchored texts would slide over the title and the buttons
  // (and a label lying over a button takes its clicks); the count's box gives up its empty left
  // part first, down to the width of the longest count a mailbox may show.
  const int LinkPairWidth = WebLink->x() + WebLink->width() - MoreSoftwareLabel->x();
  const int LinkGap = DesignClientWidth - (WebLink->x() + WebLink->width());
  const int CountGap = DesignClientWidth - (CountLabel->x() + CountLabel->width());
  const int LongestCount =
      CountLabel->fontMetrics().horizontalAdvance(QStringLiteral("Total messages:10000000"));
  // The minimum width is the larger of two needs: the title's end plus spacing plus the whole link
  // pair plus its right gap, or Cancel's end (456 + 97 = 553) plus 8 plus the longest count plus
  // the count's gap.
  setMinimumSize(
      qMax(TitleLabel->x() + TitleLabel->width() + HeaderSpacing + LinkPairWidth + LinkGap,
           CancelButton->x() + CancelButton->width() + HeaderSpacing + LongestCount + CountGap),
      MinimumClientHeight);

  BodyPanel = new QWidget(Central);
  BodyPanel->setObjectName(QStringLiteral("BodyPanel"));
  Rows->addWidget(BodyPanel, 1);
  auto* Columns = new QHBoxLayout(BodyPanel);
  Columns->setContentsMargins(0, 0, 0, 0);
  Columns->setSpacing(0);
  // The folder tree and its splitter are hidden, so the list panel with stretch 1 takes the whole
  // body width.
  FolderTree = new QTreeWidget(BodyPanel);
  FolderTree->setObjectName(QStringLiteral("FolderTree"));
  FolderTree->setFixedWidth(120);
  FolderTree->hide();
  Columns->addWidget(FolderTree);
  FolderSplitter = new QFrame(BodyPanel);
  FolderSplitter->setObjectName(QStringLiteral("FolderSplitter"));
  FolderSplitter->setFixedWidth(3);
  FolderSplitter->hide();
  Columns->addWidget(FolderSplitter);
  ListPanel = new QWidget(BodyPanel);
  ListPanel->setObjectName(QStringLiteral("ListPanel"));
  Columns->addWidget(ListPanel, 1);

  auto* ListArea = new QVBoxLayout(ListPanel);
  ListArea->setContentsMargins(0, 0, 0, 0);
  ListArea->setSpacing(0);
  ReportList = new TReportListView(ListPanel);
  ReportList->setObjectName(QStringLiteral("ReportList"));
  ReportList->setColumnCount(7);
  ReportList->setHeaderLabels({QString(), QStringLiteral("No"), QStringLiteral("From"),
                               QStringLiteral("Subject"), QStringLiteral("Date"),
                               QStringLiteral("Size"), QStringLiteral("Spam")});
  QHeaderView* Header = ReportList->header();
  // With the last section not stretched, unused header width stays blank instead of widening the
  // Spam column; columns 2 to 4 follow their contents, and the others start at 50 pixels but can
  // be dragged.
  Header->setStretchLastSection(false);
  Header->setSectionsMovable(false);
  for (int Column : {0, 1, 5, 6}) {
    Header->setSectionResizeMode(Column, QHeaderView::Interactive);
    Header->resizeSection(Column, 50);
  }
  for (int Column : {2, 3, 4})
    Header->setSectionResizeMode(Column, QHeaderView::ResizeToContents);
  ListArea->addWidget(ReportList, 1);
  MessageSplitter = new QFrame(ListPanel);
  MessageSplitter->setObjectName(QStringLiteral("MessageSplitter"));
  MessageSplitter->setFixedHeight(3);
  MessageSplitter->hide();
  ListArea->addWidget(MessageSplitter);
  MessageText = new QPlainTextEdit(ListPanel);
  MessageText->setObjectName(QStringLiteral("MessageText"));
  MessageText->hide();
  ListArea->addWidget(MessageText);

  // The text box is a hidden child of Central that no layout manages, so only its fixed geometry
  // places it.
  HeaderLinesText = new QPlainTextEdit(QStringLiteral("HeaderLinesText"), Central);
  HeaderLinesText->setObjectName(QStringLiteral("HeaderLinesText"));
  HeaderLinesText->setGeometry(16, 8, 833, 65);
  HeaderLinesText->hide();

  StatusPanel = new QLabel(statusBar());
  StatusPanel->setObjectName(QStringLiteral("StatusPanel"));
  StatusPanel->setTextFormat(Qt::PlainText);
  statusBar()->setObjectName(QStringLiteral("StatusBar"));
  // The status label takes all stretch; the progress bar sits on the right as a permanent widget
  // and stays hidden until ApplyProgress sees a positive total.
  statusBar()->addWidget(StatusPanel, 1);
  statusBar()->setFixedHeight(19);
  ProgressBar = new QProgressBar(statusBar());
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  // With this format the bar shows, for example, "3 of 20" for position 3 of a total of 20.
  ProgressBar->setFormat(QStringLiteral("%v of %m"));
  ProgressBar->setFixedSize(180, 15);
  statusBar()->addPermanentWidget(ProgressBar);
  ProgressBar->hide();

  // Set last, so that controls created later cannot come between.
  setTabOrder(ListButton, CleanButton);
  setTabOrder(CleanButton, DeleteCheckedButton);
  setTabOrder(DeleteCheckedButton, CancelButton);
  setTabOrder(CancelButton, DisinfectButton);

  // The window is centred on the primary screen's available area; when no screen is known, it
  // stays where the platform puts it.
  if (QScreen* Screen = QGuiApplication::primaryScreen())
    move(Screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

// Each control's right edge becomes the header width minus its stored gap, so in a header 1000
// wide the count box ends at 992; labels keep their width and slide, while the count box changes
// its width.
void TMainWindow::PlaceRightAnchored() {
  for (auto& [W, Gap] : FRightAnchored) {
    const int Right = HeaderPanel->width() - Gap;
    if (W != CountLabel) {
      W->move(Right - W->width(), W->y());
      continue;
    }
    // The count's text is right-aligned in its box, which never reaches over the buttons.
    const int Left =
        qMax(Right - CountBoxWidth, CancelButton->x() + CancelButton->width() + HeaderSpacing);
    W->setGeometry(Left, W->y(), Right - Left, W->height());
  }
}

// The filter never stops an event itself; the answer is always the base class's, so the header
// still handles its own resize.
bool TMainWindow::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == HeaderPanel && Event->type() == QEvent::Resize)
    PlaceRightAnchored();
  return QMainWindow::eventFilter(Watched, Event);
}

// CloseDown runs guarded before the base handler accepts the close, and the flush shows its last
// texts while the window is still on screen.
void TMainWindow::closeEvent(QCloseEvent* Event) {
  Guarded([this] { FCommands->CloseDown(); });
  FlushDrawing();
  QMainWindow::closeEvent(Event);
}

void TMainWindow::Guarded(const std::function<void()>& Handler) {
  // Failed is cleared only when the handler returns normally, so it stays true exactly when
  // CallGuarded caught something.
  bool Failed = true;
  CallGuarded([&] {
    Handler();
    Failed = false;
  });
  // A failed command must not leave the hourglass behind.
  if (Failed)
    SetBusyCursor(false);
  // The last text of a run is always shown, however soon after the one before it came.
  FlushDrawing();
}

void TMainWindow::ShowResult(const TCommandResult& Result) {
  const std::string Text = ErrorText(Result);
  // An empty text from ErrorText ends the call with no box and no cursor change.
  if (Text.empty())
    return;
  // The failure's status text and the restored button come before the box.
  SetBusyCursor(false);
  FlushDrawing();
  ShowErrorBox(Text);
}

// Row numbers cover the list's items first and then the waiting rows: with 5 listed and 2 waiting,
// row 6 is FNewRows[1], and row 7 gives null.
QTreeWidgetItem* TMainWindow::Item(int Row) const {
  const int Listed = ReportList->topLevelItemCount();
  if (Row < 0 || Row >= Listed + static_cast<int>(FNewRows.size()))
    return nullptr;
  return Row < Listed ? ReportList->topLevelItem(Row) : FNewRows[Row - Listed];
}

void TMainWindow::FlushDrawing() {
  FStatusThrottle->Flush();
  FCountThrottle->Flush();
  FProgressThrottle->Flush();
  FRowsThrottle->Flush();
}

void TMainWindow::ApplyStatus() {
  StatusPanel->setText(FStatusText);
}

void TMainWindow::ApplyCount() {
  CountLabel->setText(FCountText);
}

void TMainWindow::ApplyProgress() {
  // A total of zero or less hides the bar rather than setting an empty range, which a progress bar
  // shows as a busy indicator.
  if (FProgressTotal <= 0) {
    ProgressBar->hide();
    return;
  }
  ProgressBar->setRange(0, FProgressTotal);
  ProgressBar->setValue(FProgressPosition);
  ProgressBar->show();
}

void TMainWindow::ApplyRows() {
  if (FNewRows.empty())
    return;
  // The waiting rows enter the list in one call and pass into its ownership; FNewRows is emptied
  // so the destructor and ClearRows cannot delete them again, and row numbers stay the same
  // because each row only moves from the waiting side to the listed side.
  QList<QTreeWidgetItem*> Items(FNewRows.begin(), FNewRows.end());
  FNewRows.clear();
  ReportList->addTopLevelItems(Items);
}

void TMainWindow::SetStatusText(const std::string& Text) {
  FStatusText = ToQString(Text);
  FStatusThrottle->Changed();
}

void TMainWindow::SetCountText(const std::string& Text) {
  FCountText = ToQString(Text);
  FCountThrottle->Changed();
}

void TMainWindow::SetProgress(int Position, int Total) {
  FProgressPosition = Position;
  FProgressTotal = Total;
  FProgressThrottle->Changed();
}

void TMainWindow::ClearRows() {
  // Waiting rows belong to no list yet, so they are deleted here; the list's clear deletes the
  // items it holds.
  qDeleteAll(FNewRows);
  FNewRows.clear();
  ReportList->clear();
}

// The new row is not on screen until the rows throttle fires, but its number is valid at once as
// the last index across the listed and waiting rows.
TUserInterface::TRow TMainWindow::AddRow() {
  auto* I = new QTreeWidgetItem();
  I->setFlags(I->flags() | Qt::ItemIsUserCheckable);
  I->setCheckState(0, Qt::Unchecked);
  // Room for the check box with a little space, so the boxes of adjacent rows do not touch.
  int Height = qMax(ReportList->fontMetrics().height(),
                    ReportList->style()->pixelMetric(QStyle::PM_IndicatorHeight)) +
               4;
  I->setSizeHint(0, QSize(50, Height));
  // FilledRole counts the cells set so far, so AddCell knows the next free column.
  I->setData(0, FilledRole, 0);
  FNewRows.push_back(I);
  const TRow Row = RowCount() - 1;
  FRowsThrottle->Changed();
  return Row;
}

// Cells fill from left to right: the first text goes to column 1 (No), the sixth to column 6
// (Spam), and any later text is dropped. The original bytes are stored beside the shown text, and
// GetCell returns those bytes rather than converting the text back.
void TMainWindow::AddCell(TRow Row, const std::string& Text) {
  QTreeWidgetItem* I = Item(Row);
  if (I == nullptr)
    return;
  int Filled = I->data(0, FilledRole).toInt();
  // Only the six columns after the check box column take texts.
  if (Filled >= 6)
    return;
  I->setText(Filled + 1, ToQString(Text));
  I->setData(Filled + 1, CellBytesRole, Bytes(Text));
  I->setData(0, FilledRole, Filled + 1);
}

int TMainWindow::RowCount() {
  return ReportList->topLevelItemCount() + static_cast<int>(FNewRows.size());
}

bool TMainWindow::IsRowChecked(int Row) {
  QTreeWidgetItem* I = Item(Row);
  return I != nullptr && I->checkState(0) == Qt::Checked;
}

// Column is the logic's 0-based cell index, shifted one place past the check box column; a cell
// never filled gives an empty string.
std::string TMainWindow::GetCell(int Row, int Column) {
  QTreeWidgetItem* I = Item(Row);
  if (I == nullptr || Column < 0 || Column >= 6)
    return std::string();
  return I->data(Column + 1, CellBytesRole).toByteArray().toStdString();
}

void TMainWindow::SetRowKey(TRow Row, const std::string& Key) {
  if (QTreeWidgetItem* I = Item(Row))
    I->setData(0, KeyRole, Bytes(Key));
}

// A row whose key was never set gives an empty string.
std::string TMainWindow::GetRowKey(int Row) {
  QTreeWidgetItem* I = Item(Row);
  if (I == nullptr)
    return std::string();
  return I->data(0, KeyRole).toByteArray().toStdString();
}

void TMainWindow::ShowNotice(const std::string& Text) {
  // The window behind the box shows where the run stands.
  FlushDrawing();
  ShowNoticeBox(Text);
}

// The override cursor is a stack, so FBusy turns repeated calls with the same value into no-ops
// and keeps at most one push outstanding.
void TMainWindow::SetBusyCursor(bool On) {
  if (On == FBusy)
    return;
  FBusy = On;
  if (On)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

void TMainWindow::SetCleanButtonEnabled(bool Enabled) {
  CleanButton->setEnabled(Enabled);
}

void TMainWindow::PumpEvents() {
  FQueue.PumpEvents();
}

// The dialog is built on the stack around the commands object and is destroyed as soon as exec
// returns.
void TMainWindow::ShowSettingsDialog() {
  FlushDrawing();
  TSettingsDialog Dialog(*FCommands);
  Dialog.exec();
}

// AboutBox points at the stack box only while exec runs and is reset to null before the box is
// destroyed.
void TMainWindow::ShowAbout() {
  TAboutBox Box;
  AboutBox = &Box;
  Box.exec();
  AboutBox = nullptr;
}

// Nothing opens when OpenUrl has been cleared, and the opener's boolean result is ignored.
void TMainWindow::OpenWebLink() {
  if (OpenUrl)
    OpenUrl(QUrl(QLatin1String(MakerWebUrl)));
}
