#include "ModalHelper.h"

#include "app/Form1.h"
#include "platform/Exception.h"
#include "settings/EncryptIt.h"
#include "settings/SettingsFile.h"
#include "ui/AboutBox.h"
#include "ui/ClickLabel.h"
#include "ui/MainWindow.h"
#include "ui/MessageBoxes.h"
#include "ui/QZListView.h"

#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class MainWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Dir;
  std::unique_ptr<TMainWindow> W;

  std::string SettingsPath() const { return (Dir->path() + "/login.inf").toStdString(); }

private slots:
  void init() {
    Dir = std::make_unique<QTemporaryDir>();
    QVERIFY(Dir->isValid());
  }
  void cleanup() {
    W.reset();
    Dir.reset();
  }

  void startsWithTheSettingsOfTheFile() {
    SaveSettings(SettingsPath(), {"pop.example.com", "alice", "s e", "one  two"});
    W = std::make_unique<TMainWindow>(SettingsPath());
    QCOMPARE(W->Form().FHost, std::string("pop.example.com"));
    QCOMPARE(W->Form().FUser, std::string("alice"));
    QCOMPARE(W->Form().FPassword, std::string("s e"));
    QCOMPARE(W->Form().FFilterText, std::string("one two"));
    QCOMPARE(W->Form().FCancelled, false);
  }

  void startsEmptyWithoutAUsableFile_data() {
    QTest::addColumn<bool>("Write");
    QTest::addColumn<QByteArray>("Text");
    QTest::newRow("missing") << false << QByteArray();
    QTest::newRow("two items") << true << QByteArray("host,user,");
    QTest::newRow("empty") << true << QByteArray();
  }
  void startsEmptyWithoutAUsableFile() {
    QFETCH(bool, Write);
    QFETCH(QByteArray, Text);
    if (Write) {
      QFile F(QString::fromStdString(SettingsPath()));
      QVERIFY(F.open(QIODevice::WriteOnly));
      F.write(QByteArray::fromStdString(EncryptText(Text.toStdString(), SettingsKeyStart)));
    }
    W = std::make_unique<TMainWindow>(SettingsPath());
    QVERIFY(W->Form().FHost.empty());
    QVERIFY(W->Form().FUser.empty());
    QVERIFY(W->Form().FPassword.empty());
    QVERIFY(W->Form().FFilterText.empty());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
  }

  void captionsTextsAndTooltips() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    QCOMPARE(W->windowTitle(), QString("QZ Veltrane"));
    QCOMPARE(W->btnListTarvo->text(), QString("Delete Tarvo.F emails from Server"));
    QCOMPARE(W->btnListTarvo->toolTip(),
             QString("Find and delete Tarvo.f viruses from email account without downloading "
                     "them to computer."));
    QCOMPARE(W->btnDisinfect->text(), QString("Disinfect Tarvo.F Virus from Computer"));
    QCOMPARE(W->btnDisinfect->toolTip(),
             QString("Search and disinfect your computer from Tarvo.f viruses"));
    QCOMPARE(W->btnCancel->text(), QString("Cancel Operation"));
    QVERIFY(W->btnCancel->toolTip().isEmpty());
    QCOMPARE(W->btnListAll->text(), QString("List"));
    QCOMPARE(W->btnDeleteSelected->text(), QString("Delete Selected"));
    QCOMPARE(W->Label1->text(), QString("Veltrane"));
    QVERIFY(W->Label1->font().bold());
    QCOMPARE(W->Label1->font().pixelSize(), 24);
    QCOMPARE(W->Label1->palette().color(QPalette::WindowText), QColor(0, 0, 0x80));
    QCOMPARE(W->Label2->text(), QString("More software are available at "));
    QCOMPARE(W->Label3->text(), QString(MakerWebAddress));
    QVERIFY(W->Label3->font().bold());
    QVERIFY(W->Label3->font().underline());
    QCOMPARE(W->Label3->palette().color(QPalette::WindowText), QColor(Qt::blue));
    QCOMPARE(W->Label3->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(W->font().pixelSize(), 11);
    QVERIFY(W->lblCount->text().isEmpty());
    QVERIFY(W->StatusPanel->text().isEmpty());
    QCOMPARE(W->RowCount(), 0);
    QCOMPARE(W->Memo1->toPlainText(), QString("Memo1"));

    const QList<QAction*> Menu = W->menuBar()->actions();
    QCOMPARE(Menu.size(), 2);
    QCOMPARE(Menu[0]->text(), QString("Settings"));
    QCOMPARE(Menu[1]->text(), QString("About"));
    QVERIFY(Menu[0]->menu() == nullptr && Menu[1]->menu() == nullptr);
    QVERIFY(!W->windowIcon().isNull());
    QVERIFY(W->windowIcon().availableSizes().contains(QSize(32, 32)));
    QCOMPARE(W->ProgramIcon->pixmap().size(), QSize(82, 27));
  }

  void controlsKeepTheirDesignPlaces() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    QCOMPARE(W->Panel3->height(), 81);
    QCOMPARE(W->Panel3->width(), W->width());
    QCOMPARE(W->statusBar()->height(), 19);
    struct Place {
      QWidget* Control;
      QRect Rect;
    };
    const Place Places[] = {
        {W->ProgramIcon, QRect(8, 8, 82, 27)},      {W->btnListTarvo, QRect(8, 48, 217, 25)},
        {W->btnDisinfect, QRect(232, 48, 217, 25)}, {W->btnCancel, QRect(456, 48, 97, 25)},
        {W->btnListAll, QRect(592, 48, 75, 25)},    {W->btnDeleteSelected, QRect(672, 48, 89, 25)},
    };
    for (const Place& P : Places)
      QCOMPARE(P.Control->geometry(), P.Rect);
    QCOMPARE(W->Label1->pos(), QPoint(96, 7));
    QCOMPARE(W->Label3->y(), 16);
    QCOMPARE(W->Label2->y(), 16);
    QVERIFY(W->Label2->geometry().right() < W->Label3->x());
    QVERIFY(W->Label3->geometry().right() < W->width());
    QCOMPARE(W->lblCount->y(), 40);
    QCOMPARE(W->lblCount->x() + W->lblCount->width(), 854 + (W->width() - 862));
    QVERIFY(W->lblCount->alignment() & Qt::AlignRight);

    // The list fills the area between the header and the status bar.
    QCOMPARE(W->lstEmails->mapTo(W.get(), QPoint(0, 0)).y(),
             W->Panel3->geometry().bottom() + 1 + W->centralWidget()->y());
    QCOMPARE(W->lstEmails->width(), W->width());

    // Right-anchored controls follow the right edge; the others stay.
    const int Label2X = W->Label2->x(), Label3X = W->Label3->x(), CountX = W->lblCount->x();
    W->resize(W->width() + 100, W->height());
    QTRY_COMPARE(W->Label3->x(), Label3X + 100);
    QCOMPARE(W->Label2->x(), Label2X + 100);
    QCOMPARE(W->lblCount->x(), CountX + 100);
    QCOMPARE(W->btnCancel->x(), 456);
    QCOMPARE(W->Label3->text(), QString(MakerWebAddress));
  }

  void hiddenControlsStayHidden() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    for (QWidget* Hidden :
         {static_cast<QWidget*>(W->btnListAll), static_cast<QWidget*>(W->btnDeleteSelected),
          static_cast<QWidget*>(W->TreeView1), static_cast<QWidget*>(W->Splitter1),
          static_cast<QWidget*>(W->Splitter2), static_cast<QWidget*>(W->memMessage),
          static_cast<QWidget*>(W->Memo1)})
      QVERIFY2(!Hidden->isVisible(), qPrintable(Hidden->objectName()));
    for (QWidget* Shown :
         {static_cast<QWidget*>(W->btnListTarvo), static_cast<QWidget*>(W->btnDisinfect),
          static_cast<QWidget*>(W->btnCancel), static_cast<QWidget*>(W->lstEmails),
          static_cast<QWidget*>(W->Label3)})
      QVERIFY2(Shown->isVisible(), qPrintable(Shown->objectName()));
  }

  void tabOrderRunsThroughTheButtons() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    QCOMPARE(W->btnListAll->nextInFocusChain(), W->btnListTarvo);
    QCOMPARE(W->btnListTarvo->nextInFocusChain(), W->btnDeleteSelected);
    QCOMPARE(W->btnDeleteSelected->nextInFocusChain(), W->btnCancel);
    QCOMPARE(W->btnCancel->nextInFocusChain(), W->btnDisinfect);

    W->show();
    QApplication::setActiveWindow(W.get());
    QVERIFY(QTest::qWaitForWindowActive(W.get()));
    W->btnListTarvo->setFocus();
    QTRY_VERIFY(W->btnListTarvo->hasFocus());
    // The hidden "Delete Selected" is skipped.
    QTest::keyClick(W->btnListTarvo, Qt::Key_Tab);
    QTRY_VERIFY(W->btnCancel->hasFocus());
    QTest::keyClick(W->btnCancel, Qt::Key_Tab);
    QTRY_VERIFY(W->btnDisinfect->hasFocus());
  }

  void cancelSetsTheFlag() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(!W->Form().FCancelled);
    QTest::mouseClick(W->btnCancel, Qt::LeftButton);
    QVERIFY(W->Form().FCancelled);
    QTest::mouseClick(W->btnCancel, Qt::LeftButton);
    QVERIFY(W->Form().FCancelled);
  }

  void listHasItsColumnsAndCheckBoxes() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    TQZListView* L = W->lstEmails;
    QCOMPARE(L->columnCount(), 7);
    const QStringList Captions = {"", "No", "From", "Subject", "Date", "Size", "Spam"};
    for (int C = 0; C < 7; ++C)
      QCOMPARE(L->headerItem()->text(C), Captions[C]);
    for (int C : {0, 1, 5, 6})
      QCOMPARE(L->header()->sectionSize(C), 50);
    for (int C : {2, 3, 4})
      QCOMPARE(L->header()->sectionResizeMode(C), QHeaderView::ResizeToContents);

    const int Row = W->AddRow();
    QCOMPARE(Row, 0);
    QCOMPARE(W->RowCount(), 1);
    QVERIFY(!W->IsRowChecked(0));
    QVERIFY(L->topLevelItem(0)->text(0).isEmpty());
    const char* Cells[] = {"12", "Bob", "caf\xe9 menu", "1/2/2004", "100230", "yes"};
    for (const char* Cell : Cells)
      W->AddCell(Row, Cell);
    W->AddCell(Row, "beyond the last column");
    for (int C = 0; C < 6; ++C)
      QCOMPARE(W->GetCell(0, C), std::string(Cells[C]));
    // Shown decoded, kept byte for byte.
    QCOMPARE(L->topLevelItem(0)->text(3), QString::fromUtf8("caf\xc3\xa9 menu"));
    QVERIFY(W->GetCell(0, 6).empty());
    QVERIFY(W->GetCell(1, 0).empty());
    QVERIFY(W->GetCell(-1, 0).empty());
    QVERIFY(!W->IsRowChecked(5));

    const int Second = W->AddRow();
    W->AddCell(Second, "13");
    QCOMPARE(W->GetCell(1, 0), std::string("13"));
    QVERIFY(W->GetCell(1, 1).empty());

    W->SetRowKey(0, std::string("uid\0x", 5));
    QCOMPARE(W->GetRowKey(0), std::string("uid\0x", 5));
    QVERIFY(W->GetRowKey(1).empty());
    for (int C = 0; C < 7; ++C)
      QVERIFY(!L->topLevelItem(0)->text(C).contains("uid"));

    // New rows reach the list at the drawing rate.
    QTRY_COMPARE(L->topLevelItemCount(), 2);
    // The user checks a row from the keyboard, as with a click on its box.
    W->show();
    QApplication::setActiveWindow(W.get());
    QVERIFY(QTest::qWaitForWindowActive(W.get()));
    L->setFocus();
    L->setCurrentItem(L->topLevelItem(1), 0);
    QTest::keyClick(L, Qt::Key_Space);
    QVERIFY(W->IsRowChecked(1));
    QVERIFY(!W->IsRowChecked(0));

    W->ClearRows();
    QCOMPARE(W->RowCount(), 0);
    QCOMPARE(W->AddRow(), 0);
  }

  void wideColumnsShowNoHorizontalScrollBar() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    TQZListView* L = W->lstEmails;
    for (int I = 0; I < 200; ++I) {
      int Row = W->AddRow();
      for (const std::string& Cell :
           {std::to_string(I + 1), std::string(300, 'F'), std::string(400, 'S'),
            std::string("1/2/2004"), std::string("100000"), std::string()})
        W->AddCell(Row, Cell);
    }
    QTRY_VERIFY(L->header()->length() > L->viewport()->width());
    QTRY_VERIFY(L->verticalScrollBar()->isVisible());
    QVERIFY(!L->horizontalScrollBar()->isVisible());
    QCOMPARE(L->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  }

  void pointerEnterAndLeaveAreReported() {
    TQZListView L;
    QEvent Leave(QEvent::Leave);
    QEnterEvent Enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    // Unassigned events: only the base handling.
    QApplication::sendEvent(&L, &Enter);
    QApplication::sendEvent(&L, &Leave);
    std::vector<std::pair<std::string, TObject*>> Calls;
    L.OnMouseEnter = [&](TObject* Sender) { Calls.emplace_back("enter", Sender); };
    L.OnMouseLeave = [&](TObject* Sender) { Calls.emplace_back("leave", Sender); };
    QApplication::sendEvent(&L, &Enter);
    QApplication::sendEvent(&L, &Leave);
    QCOMPARE(Calls.size(), size_t(2));
    QCOMPARE(Calls[0].first, std::string("enter"));
    QCOMPARE(Calls[1].first, std::string("leave"));
    QCOMPARE(Calls[0].second, static_cast<TObject*>(&L));
    QCOMPARE(Calls[1].second, static_cast<TObject*>(&L));
  }

  void statusCountAndButtonOperations() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->SetStatusText("Connecting to pop.example.com");
    QCOMPARE(W->StatusPanel->text(), QString("Connecting to pop.example.com"));
    W->SetCountText("Total messages: 12");
    QCOMPARE(W->lblCount->text(), QString("Total messages: 12"));
    W->SetCleanButtonEnabled(false);
    QVERIFY(!W->btnListTarvo->isEnabled());
    W->SetCleanButtonEnabled(true);
    QVERIFY(W->btnListTarvo->isEnabled());

    W->SetBusyCursor(true);
    W->SetBusyCursor(true);
    QVERIFY(QApplication::overrideCursor() != nullptr);
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    W->SetBusyCursor(false);
    QVERIFY(QApplication::overrideCursor() == nullptr);
  }

  void noticeIsAPlainBox() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    QString Title, Text;
    QMessageBox::Icon Icon = QMessageBox::Critical;
    int Buttons = 0;
    auto Watch = WhenModal<QMessageBox>([&](QMessageBox* Box) {
      Title = Box->windowTitle();
      Text = Box->text();
      Icon = Box->icon();
      Buttons = Box->buttons().size();
      QTest::mouseClick(Box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    W->ShowNotice("<b>2 Tarvo.F emails</b> deleted");
    QVERIFY(Watch->Answered);
    QCOMPARE(Title, ApplicationTitle());
    QCOMPARE(Text, QString("<b>2 Tarvo.F emails</b> deleted"));
    QCOMPARE(Icon, QMessageBox::NoIcon);
    QCOMPARE(Buttons, 1);
  }

  void errorsLeavingAHandlerShowTheErrorBox() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->SetBusyCursor(true);
    QString Title, Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    auto Watch = WhenModal<QMessageBox>([&](QMessageBox* Box) {
      Title = Box->windowTitle();
      Text = Box->text();
      Icon = Box->icon();
      Box->button(QMessageBox::Ok)->click();
    });
    // A socket or timer handler that fails while the main loop runs.
    W->Queue().Post([] { throw Exception("Connection refused (10061)"); });
    QTRY_VERIFY(Watch->Answered || Watch->Missed);
    QVERIFY(Watch->Answered);
    QCOMPARE(Title, ApplicationTitle());
    QCOMPARE(Icon, QMessageBox::Critical);
    QCOMPARE(Text, QString("Connection refused (10061)"));
    QVERIFY(W->isEnabled());
  }

  void errorTextAndTitleRules() {
    const std::pair<std::string, std::string> Texts[] = {
        {"Cannot create file /x/login.inf", "Cannot create file /x/login.inf."},
        {"Done.", "Done."},
        {"Failed (10061)", "Failed (10061)"},
        {"Error 5", "Error 5."},
        {"a/", "a/."},
        {"a-", "a-"},
        {"", ""},
        {"caf\xe9", "caf\xe9."},
    };
    for (const auto& [In, Out] : Texts)
      QCOMPARE(ErrorBoxText(In), Out);
    const std::pair<QString, QString> Titles[] = {
        {"/usr/bin/veltrane", "Veltrane"},
        {"/opt/VELTRANE.EXE", "Veltrane"},
        {"/x/qZ.veltrane.bin", "Qz"},
        {"/x/.hidden", ""},
    };
    for (const auto& [Path, Title] : Titles)
      QCOMPARE(ApplicationTitleFromPath(Path), Title);
    QCOMPARE(ApplicationTitle(), QString("Test_ui_mainwindowtest"));
  }

  void aboutBoxShowsItsTextsAndIsFreshEachTime() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QStringList Seen;
    TAboutBox* First = nullptr;
    auto Watch = WhenModal<TAboutBox>([&](TAboutBox* Box) {
      First = Box;
      QCOMPARE(AboutBox, Box);
      Seen << Box->windowTitle() << Box->ProductName->text() << Box->Version->text()
           << Box->Copyright->text() << Box->Comments->text();
      QCOMPARE(Box->size(), QSize(298, 213));
      QCOMPARE(Box->OKButton->text(), QString("OK"));
      QVERIFY(Box->OKButton->isDefault());
      QCOMPARE(Box->OKButton->geometry(), QRect(111, 180, 75, 25));
      QCOMPARE(Box->ProgramIcon->geometry(), QRect(8, 16, 82, 27));
      QTest::mouseClick(Box->OKButton, Qt::LeftButton);
    });
    W->About1->trigger();
    QVERIFY(Watch->Answered);
    QVERIFY(AboutBox == nullptr);
    QCOMPARE(Seen.value(0), QString("About"));
    QCOMPARE(Seen.value(1), QString("Product Name : QZ Veltrane"));
    QCOMPARE(Seen.value(2), QString("Version 1.3"));
    QVERIFY(Seen.value(3).contains("Copyright"));
    QCOMPARE(Seen.value(3).split('\n').value(1), QString(MakerWebAddress));
    QCOMPARE(Seen.value(4),
             QString("Author company disclaims any malfunction or problem caused by this "
                     "software."));

    // Closed with the title bar's close box this time.
    bool Second = false;
    auto Again = WhenModal<TAboutBox>([&](TAboutBox* Box) {
      Second = Box->ProductName->text() == "Product Name : QZ Veltrane";
      Box->close();
    });
    W->About1->trigger();
    QVERIFY(Again->Answered);
    QVERIFY(Second);
    QVERIFY(AboutBox == nullptr);
  }

  void linkOpensTheMakersAddressQuietly() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    std::vector<QUrl> Opened;
    W->OpenUrl = [&](const QUrl& Url) {
      Opened.push_back(Url);
      return false;
    };
    QTest::mouseClick(W->Label3, Qt::LeftButton);
    QCOMPARE(Opened.size(), size_t(1));
    QCOMPARE(Opened[0].toString(), QString(MakerWebUrl));
    QCOMPARE(Opened[0].host(), QString(MakerWebAddress));
    // A failure to open shows nothing.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    // A click on the other label opens nothing.
    QTest::mouseClick(W->Label2, Qt::LeftButton);
    QCOMPARE(Opened.size(), size_t(1));
  }
};

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
