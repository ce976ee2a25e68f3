#include "ui/MainWindow.h"

#include "app/Form1.h"
#include "platform/DateTime.h"
#include "ui/AboutBox.h"
#include "ui/Artwork.h"
#include "ui/ClickLabel.h"
#include "ui/MessageBoxes.h"
#include "ui/QZListView.h"
#include "ui/QtText.h"
#include "ui/RepaintThrottle.h"
#include "ui/frmSettings.h"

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

// Per-row data, each under a role of its own: every cell's bytes in its column; in column 0 the
// number of filled cells and the row key.
constexpr int CellBytesRole = Qt::UserRole;
constexpr int FilledRole = Qt::UserRole + 1;
constexpr int KeyRole = Qt::UserRole + 2;

QByteArray Bytes(const std::string& S) {
  return QByteArray(S.data(), static_cast<qsizetype>(S.size()));
}

} // namespace

TMainWindow::TMainWindow(const std::string& SettingsFile, QWidget* Parent)
    : QMainWindow(Parent), FForm(std::make_unique<TForm1>(*this, FQueue, SettingsFile)) {
  FStatusThrottle = new TRepaintThrottle([this] { ApplyStatus(); }, this);
  FCountThrottle = new TRepaintThrottle([this] { ApplyCount(); }, this);
  FProgressThrottle = new TRepaintThrottle([this] { ApplyProgress(); }, this);
  FRowsThrottle = new TRepaintThrottle([this] { ApplyRows(); }, this);
  OpenUrl = [](const QUrl& Url) { return QDesktopServices::openUrl(Url); };
  FForm->FormatDate = [](double DateTime) {
    int Year, Month, Day;
    DecodeDate(DateTime, Year, Month, Day);
    return QLocale::system().toString(QDate(Year, Month, Day), QLocale::ShortFormat).toStdString();
  };
  FQueue.OnHandlerException = [](std::exception_ptr E) {
    CallGuarded([E] { std::rethrow_exception(E); });
  };
  BuildControls();
  Guarded([this] { FForm->FormCreate(); });
}

TMainWindow::~TMainWindow() {
  qDeleteAll(FNewRows);
  if (FBusy)
    QApplication::restoreOverrideCursor();
}

void TMainWindow::BuildControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("QZ Veltrane"));
  setWindowIcon(ProductIcon());
  setFont(DesignFont());
  resize(DesignClientWidth, DesignClientHeight);

  Settings1 = menuBar()->addAction(QStringLiteral("Settings"));
  Settings1->setObjectName(QStringLiteral("Settings1"));
  About1 = menuBar()->addAction(QStringLiteral("About"));
  About1->setObjectName(QStringLiteral("About1"));
  connect(Settings1, &QAction::triggered, this,
          [this] { Guarded([this] { FForm->Settings1Click(); }); });
  connect(About1, &QAction::triggered, this, [this] { Guarded([this] { About1Click(); }); });

  auto* Central = new QWidget(this);
  Central->setObjectName(QStringLiteral("Central"));
  setCentralWidget(Central);
  auto* Rows = new QVBoxLayout(Central);
  Rows->setContentsMargins(0, 0, 0, 0);
  Rows->setSpacing(0);

  Panel3 = new QFrame(Central);
  Panel3->setObjectName(QStringLiteral("Panel3"));
  Panel3->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel3->setFixedHeight(81);
  Rows->addWidget(Panel3);

  ProgramIcon = new QLabel(Panel3);
  ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
  ProgramIcon->setGeometry(8, 8, 82, 27);
  ProgramIcon->setPixmap(ProductLogo());

  Label1 = new QLabel(QStringLiteral("Veltrane"), Panel3);
  Label1->setObjectName(QStringLiteral("Label1"));
  QFont TitleFont(QStringLiteral("Arial"));
  TitleFont.setStyleHint(QFont::SansSerif);
  TitleFont.setPixelSize(24);
  TitleFont.setBold(true);
  Label1->setFont(TitleFont);
  QPalette Navy = Label1->palette();
  Navy.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0x80));
  Label1->setPalette(Navy);
  Label1->move(96, 7);
  Label1->adjustSize();

  // The link pair is laid out from the right: its design places hold the design font, and a
  // wider substitute font must not push the address past the window's edge.
  Label3 = new TClickLabel(Panel3);
  Label3->setObjectName(QStringLiteral("Label3"));
  Label3->setText(QLatin1String(MakerWebAddress));
  QFont LinkFont = DesignFont();
  LinkFont.setBold(true);
  LinkFont.setUnderline(true);
  Label3->setFont(LinkFont);
  QPalette Blue = Label3->palette();
  Blue.setColor(QPalette::WindowText, Qt::blue);
  Label3->setPalette(Blue);
  Label3->setCursor(Qt::PointingHandCursor);
  Label3->adjustSize();
  int LinkWidth = qMax(138, Label3->width());
  Label3->setGeometry(715 + 138 - LinkWidth, 16, LinkWidth, Label3->height());
  Label3->OnClick = [this] { Guarded([this] { Label3Click(); }); };

  Label2 = new QLabel(QStringLiteral("More software are available at "), Panel3);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->adjustSize();
  int Label2Width = qMax(145, Label2->width());
  Label2->setGeometry(Label3->x() - 6 - Label2Width, 16, Label2Width, Label2->height());
  Label2->setAlignment(Qt::AlignRight | Qt::AlignTop);

  lblCount = new QLabel(Panel3);
  lblCount->setObjectName(QStringLiteral("lblCount"));
  lblCount->setAlignment(Qt::AlignRight | Qt::AlignTop);
  lblCount->setTextFormat(Qt::PlainText);
  lblCount->setGeometry(854 - 250, 40, 250, lblCount->fontMetrics().height());

  auto AddButton = [&](const char* Name, const char* Text, int Left, int Width) {
    auto* B = new QPushButton(QLatin1String(Text), Panel3);
    B->setObjectName(QLatin1String(Name));
    B->setGeometry(Left, 48, Width, 25);
    B->setAutoDefault(false);
    return B;
  };
  btnListTarvo = AddButton("btnListTarvo", "Delete Tarvo.F emails from Server", 8, 217);
  btnListTarvo->setToolTip(QStringLiteral(
      "Find and delete Tarvo.f viruses from email account without downloading them to "
      "computer."));
  btnDisinfect = AddButton("btnDisinfect", "Disinfect Tarvo.F Virus from Computer", 232, 217);
  btnDisinfect->setToolTip(
      QStringLiteral("Search and disinfect your computer from Tarvo.f viruses"));
  btnCancel = AddButton("btnCancel", "Cancel Operation", 456, 97);
  btnListAll = AddButton("btnListAll", "List", 592, 75);
  btnListAll->hide();
  btnDeleteSelected = AddButton("btnDeleteSelected", "Delete Selected", 672, 89);
  btnDeleteSelected->hide();

  connect(btnListTarvo, &QPushButton::clicked, this,
          [this] { Guarded([this] { FForm->btnListTarvoClick(); }); });
  connect(btnDisinfect, &QPushButton::clicked, this,
          [this] { Guarded([this] { FForm->btnDisinfectClick(); }); });
  connect(btnCancel, &QPushButton::clicked, this,
          [this] { Guarded([this] { FForm->btnCancelClick(); }); });
  connect(btnListAll, &QPushButton::clicked, this,
          [this] { Guarded([this] { FForm->btnListAllClick(); }); });
  connect(btnDeleteSelected, &QPushButton::clicked, this,
          [this] { Guarded([this] { FForm->btnDeleteSelectedClick(); }); });

  for (QWidget* W : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(Label3),
                     static_cast<QWidget*>(lblCount)})
    FRightAnchored.emplace_back(W, DesignClientWidth - (W->x() + W->width()));
  Panel3->installEventFilter(this);

  Panel1 = new QWidget(Central);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Rows->addWidget(Panel1, 1);
  auto* Columns = new QHBoxLayout(Panel1);
  Columns->setContentsMargins(0, 0, 0, 0);
  Columns->setSpacing(0);
  TreeView1 = new QTreeWidget(Panel1);
  TreeView1->setObjectName(QStringLiteral("TreeView1"));
  TreeView1->setFixedWidth(120);
  TreeView1->hide();
  Columns->addWidget(TreeView1);
  Splitter1 = new QFrame(Panel1);
  Splitter1->setObjectName(QStringLiteral("Splitter1"));
  Splitter1->setFixedWidth(3);
  Splitter1->hide();
  Columns->addWidget(Splitter1);
  Panel2 = new QWidget(Panel1);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Columns->addWidget(Panel2, 1);

  auto* ListArea = new QVBoxLayout(Panel2);
  ListArea->setContentsMargins(0, 0, 0, 0);
  ListArea->setSpacing(0);
  lstEmails = new TQZListView(Panel2);
  lstEmails->setObjectName(QStringLiteral("lstEmails"));
  lstEmails->setColumnCount(7);
  lstEmails->setHeaderLabels({QString(), QStringLiteral("No"), QStringLiteral("From"),
                              QStringLiteral("Subject"), QStringLiteral("Date"),
                              QStringLiteral("Size"), QStringLiteral("Spam")});
  QHeaderView* Header = lstEmails->header();
  Header->setStretchLastSection(false);
  Header->setSectionsMovable(false);
  for (int Column : {0, 1, 5, 6}) {
    Header->setSectionResizeMode(Column, QHeaderView::Interactive);
    Header->resizeSection(Column, 50);
  }
  for (int Column : {2, 3, 4})
    Header->setSectionResizeMode(Column, QHeaderView::ResizeToContents);
  ListArea->addWidget(lstEmails, 1);
  Splitter2 = new QFrame(Panel2);
  Splitter2->setObjectName(QStringLiteral("Splitter2"));
  Splitter2->setFixedHeight(3);
  Splitter2->hide();
  ListArea->addWidget(Splitter2);
  memMessage = new QPlainTextEdit(Panel2);
  memMessage->setObjectName(QStringLiteral("memMessage"));
  memMessage->hide();
  ListArea->addWidget(memMessage);

  Memo1 = new QPlainTextEdit(QStringLiteral("Memo1"), Central);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setGeometry(16, 8, 833, 65);
  Memo1->hide();

  StatusPanel = new QLabel(statusBar());
  StatusPanel->setObjectName(QStringLiteral("StatusPanel"));
  StatusPanel->setTextFormat(Qt::PlainText);
  statusBar()->setObjectName(QStringLiteral("StatusBar1"));
  statusBar()->addWidget(StatusPanel, 1);
  statusBar()->setFixedHeight(19);
  ProgressBar = new QProgressBar(statusBar());
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setFormat(QStringLiteral("%v of %m"));
  ProgressBar->setFixedSize(180, 15);
  statusBar()->addPermanentWidget(ProgressBar);
  ProgressBar->hide();

  // Set last, so that controls created later cannot come between.
  setTabOrder(btnListAll, btnListTarvo);
  setTabOrder(btnListTarvo, btnDeleteSelected);
  setTabOrder(btnDeleteSelected, btnCancel);
  setTabOrder(btnCancel, btnDisinfect);

  if (QScreen* Screen = QGuiApplication::primaryScreen())
    move(Screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TMainWindow::PlaceRightAnchored() {
  for (auto& [W, Gap] : FRightAnchored)
    W->move(Panel3->width() - Gap - W->width(), W->y());
}

bool TMainWindow::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == Panel3 && Event->type() == QEvent::Resize)
    PlaceRightAnchored();
  return QMainWindow::eventFilter(Watched, Event);
}

void TMainWindow::closeEvent(QCloseEvent* Event) {
  Guarded([this] { FForm->FormClose(); });
  FlushDrawing();
  QMainWindow::closeEvent(Event);
}

void TMainWindow::Guarded(const std::function<void()>& Handler) {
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

QTreeWidgetItem* TMainWindow::Item(int Row) const {
  const int Listed = lstEmails->topLevelItemCount();
  if (Row < 0 || Row >= Listed + static_cast<int>(FNewRows.size()))
    return nullptr;
  return Row < Listed ? lstEmails->topLevelItem(Row) : FNewRows[Row - Listed];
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
  lblCount->setText(FCountText);
}

void TMainWindow::ApplyProgress() {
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
  QList<QTreeWidgetItem*> Items(FNewRows.begin(), FNewRows.end());
  FNewRows.clear();
  lstEmails->addTopLevelItems(Items);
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
  qDeleteAll(FNewRows);
  FNewRows.clear();
  lstEmails->clear();
}

TUserInterface::TRow TMainWindow::AddRow() {
  auto* I = new QTreeWidgetItem();
  I->setFlags(I->flags() | Qt::ItemIsUserCheckable);
  I->setCheckState(0, Qt::Unchecked);
  // Room for the check box with a little space, so the boxes of adjacent rows do not touch.
  int Height = qMax(lstEmails->fontMetrics().height(),
                    lstEmails->style()->pixelMetric(QStyle::PM_IndicatorHeight)) +
               4;
  I->setSizeHint(0, QSize(50, Height));
  I->setData(0, FilledRole, 0);
  FNewRows.push_back(I);
  const TRow Row = RowCount() - 1;
  FRowsThrottle->Changed();
  return Row;
}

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
  return lstEmails->topLevelItemCount() + static_cast<int>(FNewRows.size());
}

bool TMainWindow::IsRowChecked(int Row) {
  QTreeWidgetItem* I = Item(Row);
  return I != nullptr && I->checkState(0) == Qt::Checked;
}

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
  btnListTarvo->setEnabled(Enabled);
}

void TMainWindow::PumpEvents() {
  FQueue.PumpEvents();
}

void TMainWindow::ShowSettingsDialog() {
  FlushDrawing();
  TfrmSettings Dialog(*FForm);
  Dialog.exec();
}

void TMainWindow::About1Click() {
  TAboutBox Box;
  AboutBox = &Box;
  Box.exec();
  AboutBox = nullptr;
}

void TMainWindow::Label3Click() {
  if (OpenUrl)
    OpenUrl(QUrl(QLatin1String(MakerWebUrl)));
}
