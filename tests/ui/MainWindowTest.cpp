/*
 * Checks the main window one part at a time. The parts are settings loaded from the file at
 * construction, captions, fonts and fixed design geometry, which controls show, tab order, the
 * report list's row and cell interface, and the busy cursor. They also cover the notice, error and
 * about boxes, the error text and title rules, and the web link. Each test builds its own window
 * on a settings file in a fresh temporary directory, and cleanup destroys the window before the
 * directory. Modal boxes are answered by WhenModal watches, which are set before the call that
 * opens them.
 */
#include "ModalHelper.h"

#include "app/Commands.h"
#include "platform/Exception.h"
#include "settings/EncryptIt.h"
#include "settings/SettingsFile.h"
#include "ui/AboutBox.h"
#include "ui/ClickLabel.h"
#include "ui/MainWindow.h"
#include "ui/MessageBoxes.h"
#include "ui/ReportListView.h"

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

// Each test gets a fresh window and directory. W is built inside each test because some tests must
// write the settings file first.
class MainWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Dir;
  std::unique_ptr<TMainWindow> W;

  // The settings file inside this test's temporary directory; it need not exist.
  std::string SettingsPath() const { return (Dir->path() + "/login.inf").toStdString(); }

private slots:
  void init() {
    Dir = std::make_unique<QTemporaryDir>();
    QVERIFY(Dir->isValid());
  }
  void cleanup() {
    // The window goes before the directory it reads from.
    W.reset();
    Dir.reset();
  }

  void startsWithTheSettingsOfTheFile() {
    SaveSettings(SettingsPath(), {"pop.example.com", "alice", "s e", "one  two"});
    W = std::make_unique<TMainWindow>(SettingsPath());
    QCOMPARE(W->Commands().Settings().Host, std::string("pop.example.com"));
    QCOMPARE(W->Commands().Settings().User, std::string("alice"));
    QCOMPARE(W->Commands().Settings().Password, std::string("s e"));
    // The filter's two spaces come back as one, while the password keeps its space.
    QCOMPARE(W->Commands().Settings().FilterText, std::string("one two"));
    QCOMPARE(W->Commands().CancelRequested(), false);
  }

  // Three files the window cannot use: none at all, an encrypted text with fewer fields than a
  // full settings line, and an encrypted empty text.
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
      // The text is written encrypted with the settings key, as the program writes it, so only the
      // content is unusable.
      F.write(QByteArray::fromStdString(EncryptText(Text.toStdString(), SettingsKeyStart)));
    }
    W = std::make_unique<TMainWindow>(SettingsPath());
    QVERIFY(W->Commands().Settings().Host.empty());
    QVERIFY(W->Commands().Settings().User.empty());
    QVERIFY(W->Commands().Settings().Password.empty());
    QVERIFY(W->Commands().Settings().FilterText.empty());
    // An unusable file leaves every setting empty and opens no box.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
  }

  void captionsTextsAndTooltips() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    QCOMPARE(W->windowTitle(), QString("QZ Veltrane"));
    QCOMPARE(W->CleanButton->text(), QString("Delete Tarvo.F emails from Server"));
    QCOMPARE(W->CleanButton->toolTip(),
             QString("Find and delete Tarvo.f viruses from email account without downloading "
                     "them to computer."));
    QCOMPARE(W->DisinfectButton->text(), QString("Disinfect Tarvo.F Virus from Computer"));
    QCOMPARE(W->DisinfectButton->toolTip(),
             QString("Search and disinfect your computer from Tarvo.f viruses"));
    QCOMPARE(W->CancelButton->text(), QString("Cancel Operation"));
    QVERIFY(W->CancelButton->toolTip().isEmpty());
    QCOMPARE(W->ListButton->text(), QString("List"));
    QCOMPARE(W->DeleteCheckedButton->text(), QString("Delete Selected"));
    QCOMPARE(W->TitleLabel->text(), QString("Veltrane"));
    QVERIFY(W->TitleLabel->font().bold());
    QCOMPARE(W->TitleLabel->font().pixelSize(), 24);
    QCOMPARE(W->TitleLabel->palette().color(QPalette::WindowText), QColor(0, 0, 0x80));
    QCOMPARE(W->MoreSoftwareLabel->text(), QString("More software are available at "));
    QCOMPARE(W->WebLink->text(), QString(MakerWebAddress));
    QVERIFY(W->WebLink->font().bold());
    QVERIFY(W->WebLink->font().underline());
    QCOMPARE(W->WebLink->palette().color(QPalette::WindowText), QColor(Qt::blue));
    QCOMPARE(W->WebLink->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(W->font().pixelSize(), 11);
    QVERIFY(W->CountLabel->text().isEmpty());
    QVERIFY(W->StatusPanel->text().isEmpty());
    QCOMPARE(W->RowCount(), 0);
    QCOMPARE(W->HeaderLinesText->toPlainText(), QString("HeaderLinesText"));

    // There are exactly two top-level actions, each without a submenu, so a click on either acts
    // at once.
    const QList<QAction*> Menu = W->menuBar()->actions();
    QCOMPARE(Menu.size(), 2);
    QCOMPARE(Menu[0]->text(), QString("Settings"));
    QCOMPARE(Menu[1]->text(), QString("About"));
    QVERIFY(Menu[0]->menu() == nullptr && Menu[1]->menu() == nullptr);
    QVERIFY(!W->windowIcon().isNull());
    QVERIFY(W->windowIcon().availableSizes().contains(QSize(32, 32)));
    QCOMPARE(W->ProgramIcon->pixmap().size(), QSize(82, 27));
  }

  // The controls sit at fixed pixel positions. Those anchored to the right edge follow it when the
  // window widens.
  void controlsKeepTheirDesignPlaces() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    QCOMPARE(W->HeaderPanel->height(), 81);
    QCOMPARE(W->HeaderPanel->width(), W->width());
    QCOMPARE(W->statusBar()->height(), 19);
    struct Place {
      QWidget* Control;
      QRect Rect;
    };
    const Place Places[] = {
        {W->ProgramIcon, QRect(8, 8, 82, 27)},
        {W->CleanButton, QRect(8, 48, 217, 25)},
        {W->DisinfectButton, QRect(232, 48, 217, 25)},
        {W->CancelButton, QRect(456, 48, 97, 25)},
        {W->ListButton, QRect(592, 48, 75, 25)},
        {W->DeleteCheckedButton, QRect(672, 48, 89, 25)},
    };
    for (const Place& P : Places)
      QCOMPARE(P.Control->geometry(), P.Rect);
    QCOMPARE(W->TitleLabel->pos(), QPoint(96, 7));
    QCOMPARE(W->WebLink->y(), 16);
    QCOMPARE(W->MoreSoftwareLabel->y(), 16);
    QVERIFY(W->MoreSoftwareLabel->geometry().right() < W->WebLink->x());
    QVERIFY(W->WebLink->geometry().right() < W->width());
    QCOMPARE(W->CountLabel->y(), 40);
    // The count label's right edge stays 8 pixels in from the right of an 862-wide layout. At a
    // window width of 962, for example, it ends at 854 + 100 = 954.
    QCOMPARE(W->CountLabel->x() + W->CountLabel->width(), 854 + (W->width() - 862));
    QVERIFY(W->CountLabel->alignment() & Qt::AlignRight);

    // The list fills the area between the header and the status bar.
    QCOMPARE(W->ReportList->mapTo(W.get(), QPoint(0, 0)).y(),
             W->HeaderPanel->geometry().bottom() + 1 + W->centralWidget()->y());
    QCOMPARE(W->ReportList->width(), W->width());

    // Right-anchored controls follow the right edge; the others stay.
    const int LabelX = W->MoreSoftwareLabel->x(), LinkX = W->WebLink->x(),
              CountX = W->CountLabel->x();
    W->resize(W->width() + 100, W->height());
    // Layout is applied after the resize, so the first check retries until the link has moved.
    QTRY_COMPARE(W->WebLink->x(), LinkX + 100);
    QCOMPARE(W->MoreSoftwareLabel->x(), LabelX + 100);
    QCOMPARE(W->CountLabel->x(), CountX + 100);
    QCOMPARE(W->CancelButton->x(), 456);
    QCOMPARE(W->WebLink->text(), QString(MakerWebAddress));
  }

  // However small the user makes the window, the header's texts keep clear of the title and of
  // the buttons (a label lying over a button would take its clicks).
  void windowShrinksNoFurtherThanItsHeaderFits() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    // A long count text makes an overlap with the buttons more likely at small widths.
    W->CountLabel->setText("Total messages:1000000");
    for (QSize Asked : {QSize(640, 480), QSize(400, 300), QSize(100, 50)}) {
      // A request below the minimum size is held at the minimum, as the checks below confirm.
      W->resize(Asked);
      QTRY_COMPARE(W->HeaderPanel->width(), W->width());
      QVERIFY(W->width() >= W->minimumWidth());
      const QRect Count = W->CountLabel->geometry();
      QVERIFY(!Count.intersects(W->CancelButton->geometry()));
      QVERIFY(!Count.intersects(W->DisinfectButton->geometry()));
      QVERIFY(!Count.intersects(W->CleanButton->geometry()));
      QVERIFY(W->MoreSoftwareLabel->x() > W->TitleLabel->geometry().right());
      QVERIFY(W->WebLink->geometry().right() < W->HeaderPanel->width());
      QVERIFY(W->height() >= W->minimumHeight());
    }
    // The minimum stays below the design width of 862, so the window can still be narrowed.
    QVERIFY(W->minimumWidth() < 862);
  }

  void hiddenControlsStayHidden() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    for (QWidget* Hidden :
         {static_cast<QWidget*>(W->ListButton), static_cast<QWidget*>(W->DeleteCheckedButton),
          static_cast<QWidget*>(W->FolderTree), static_cast<QWidget*>(W->FolderSplitter),
          static_cast<QWidget*>(W->MessageSplitter), static_cast<QWidget*>(W->MessageText),
          static_cast<QWidget*>(W->HeaderLinesText)})
      QVERIFY2(!Hidden->isVisible(), qPrintable(Hidden->objectName()));
    for (QWidget* Shown :
         {static_cast<QWidget*>(W->CleanButton), static_cast<QWidget*>(W->DisinfectButton),
          static_cast<QWidget*>(W->CancelButton), static_cast<QWidget*>(W->ReportList),
          static_cast<QWidget*>(W->WebLink)})
      QVERIFY2(Shown->isVisible(), qPrintable(Shown->objectName()));
  }

  void tabOrderRunsThroughTheButtons() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    QCOMPARE(W->ListButton->nextInFocusChain(), W->CleanButton);
    QCOMPARE(W->CleanButton->nextInFocusChain(), W->DeleteCheckedButton);
    QCOMPARE(W->DeleteCheckedButton->nextInFocusChain(), W->CancelButton);
    QCOMPARE(W->CancelButton->nextInFocusChain(), W->DisinfectButton);

    // Focus and Tab need the window shown and active.
    W->show();
    QApplication::setActiveWindow(W.get());
    QVERIFY(QTest::qWaitForWindowActive(W.get()));
    W->CleanButton->setFocus();
    QTRY_VERIFY(W->CleanButton->hasFocus());
    // The hidden "Delete Selected" is skipped.
    QTest::keyClick(W->CleanButton, Qt::Key_Tab);
    QTRY_VERIFY(W->CancelButton->hasFocus());
    QTest::keyClick(W->CancelButton, Qt::Key_Tab);
    QTRY_VERIFY(W->DisinfectButton->hasFocus());
  }

  void cancelSetsTheFlag() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(!W->Commands().CancelRequested());
    QTest::mouseClick(W->CancelButton, Qt::LeftButton);
    QVERIFY(W->Commands().CancelRequested());
    // A second click leaves the flag set; Cancel does not toggle it.
    QTest::mouseClick(W->CancelButton, Qt::LeftButton);
    QVERIFY(W->Commands().CancelRequested());
  }

  void listHasItsColumnsAndCheckBoxes() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    TReportListView* L = W->ReportList;
    QCOMPARE(L->columnCount(), 7);
    const QStringList Captions = {"", "No", "From", "Subject", "Date", "Size", "Spam"};
    for (int C = 0; C < 7; ++C)
      QCOMPARE(L->headerItem()->text(C), Captions[C]);
    // The check, number, size and spam columns are 50 pixels wide; the from, subject and date
    // columns size to their content.
    for (int C : {0, 1, 5, 6})
      QCOMPARE(L->header()->sectionSize(C), 50);
    for (int C : {2, 3, 4})
      QCOMPARE(L->header()->sectionResizeMode(C), QHeaderView::ResizeToContents);

    const int Row = W->AddRow();
    QCOMPARE(Row, 0);
    QCOMPARE(W->RowCount(), 1);
    QVERIFY(!W->IsRowChecked(0));
    // Column 0 holds only the check box and has no text.
    QVERIFY(L->topLevelItem(0)->text(0).isEmpty());
    const char* Cells[] = {"12", "Bob", "caf\xe9 menu", "1/2/2004", "100230", "yes"};
    for (const char* Cell : Cells)
      W->AddCell(Row, Cell);
    // AddCell fills the row's cells in order starting at cell 0, which is shown in list column 1.
    // This seventh call has no column left and is dropped, as GetCell(0, 6) below shows.
    W->AddCell(Row, "beyond the last column");
    for (int C = 0; C < 6; ++C)
      QCOMPARE(W->GetCell(0, C), std::string(Cells[C]));
    // Shown decoded, kept byte for byte.
    QCOMPARE(L->topLevelItem(0)->text(3), QString::fromUtf8("caf\xc3\xa9 menu"));
    // Out-of-range cells and rows, including a negative row, read as empty, and an unknown row
    // counts as unchecked.
    QVERIFY(W->GetCell(0, 6).empty());
    QVERIFY(W->GetCell(1, 0).empty());
    QVERIFY(W->GetCell(-1, 0).empty());
    QVERIFY(!W->IsRowChecked(5));

    const int Second = W->AddRow();
    W->AddCell(Second, "13");
    QCOMPARE(W->GetCell(1, 0), std::string("13"));
    QVERIFY(W->GetCell(1, 1).empty());

    // A row key is any byte string, here one with an embedded NUL. It is kept in full and never
    // shown in a column.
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

    // Clearing resets the numbering, so the next row is 0 again.
    W->ClearRows();
    QCOMPARE(W->RowCount(), 0);
    QCOMPARE(W->AddRow(), 0);
  }

  // Two hundred rows with 300- and 400-character cells make the header wider than the viewport,
  // yet only the vertical scroll bar appears.
  void wideColumnsShowNoHorizontalScrollBar() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    TReportListView* L = W->ReportList;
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
    TReportListView L;
    QEvent Leave(QEvent::Leave);
    QEnterEvent Enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    // Unassigned events: only the base handling.
    QApplication::sendEvent(&L, &Enter);
    QApplication::sendEvent(&L, &Leave);
    std::vector<std::pair<std::string, TObject*>> Calls;
    // Once assigned, each handler is called once per event, with the list itself as the sender.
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
    QCOMPARE(W->CountLabel->text(), QString("Total messages: 12"));
    W->SetCleanButtonEnabled(false);
    QVERIFY(!W->CleanButton->isEnabled());
    W->SetCleanButtonEnabled(true);
    QVERIFY(W->CleanButton->isEnabled());

    // Two busy calls followed by one clear leave no override cursor, so the busy state does not
    // nest.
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
    // ShowNotice returns only after the watch has recorded the box's title, text, icon and button
    // count and pressed OK.
    W->ShowNotice("<b>2 Tarvo.F emails</b> deleted");
    QVERIFY(Watch->Answered);
    QCOMPARE(Title, ApplicationTitle());
    QCOMPARE(Text, QString("<b>2 Tarvo.F emails</b> deleted"));
    QCOMPARE(Icon, QMessageBox::NoIcon);
    QCOMPARE(Buttons, 1);
  }

  void errorsLeavingAHandlerShowTheErrorBox() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    // The window is set busy before the failure; once the error box is answered it is still
    // enabled.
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
    // The exception is posted to the queue and surfaces only when the event loop runs it, so the
    // check waits until the box has been answered or the watch has given up.
    QTRY_VERIFY(Watch->Answered || Watch->Missed);
    QVERIFY(Watch->Answered);
    QCOMPARE(Title, ApplicationTitle());
    QCOMPARE(Icon, QMessageBox::Critical);
    QCOMPARE(Text, QString("Connection refused (10061)"));
    QVERIFY(W->isEnabled());
  }

  void errorTextAndTitleRules() {
    // A period is added unless the text already ends in '.', ')' or '-', or is empty. A slash, a
    // digit or a non-ASCII byte at the end still gets one.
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
    // The title is the file name before its first dot, with the first letter raised and the rest
    // lowered. So qZ.veltrane.bin gives Qz, and a name starting with a dot gives an empty title.
    const std::pair<QString, QString> Titles[] = {
        {"/usr/bin/veltrane", "Veltrane"},
        {"/opt/VELTRANE.EXE", "Veltrane"},
        {"/x/qZ.veltrane.bin", "Qz"},
        {"/x/.hidden", ""},
    };
    for (const auto& [Path, Title] : Titles)
      QCOMPARE(ApplicationTitleFromPath(Path), Title);
    // For this test binary, the title comes from its own executable's name.
    QCOMPARE(ApplicationTitle(), QString("Test_ui_mainwindowtest"));
  }

  // AboutBox points at the box only while it is open and is null again after each close. The
  // second opening, closed by its close box rather than OK, shows the same product name.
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
    W->AboutAction->trigger();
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
    W->AboutAction->trigger();
    QVERIFY(Again->Answered);
    QVERIFY(Second);
    QVERIFY(AboutBox == nullptr);
  }

  void linkOpensTheMakersAddressQuietly() {
    W = std::make_unique<TMainWindow>(SettingsPath());
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    std::vector<QUrl> Opened;
    // OpenUrl is replaced so no browser starts; returning false reports a failed open.
    W->OpenUrl = [&](const QUrl& Url) {
      Opened.push_back(Url);
      return false;
    };
    QTest::mouseClick(W->WebLink, Qt::LeftButton);
    QCOMPARE(Opened.size(), size_t(1));
    QCOMPARE(Opened[0].toString(), QString(MakerWebUrl));
    // The link's URL has the address shown on the label as its host.
    QCOMPARE(Opened[0].host(), QString(MakerWebAddress));
    // A failure to open shows nothing.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    // A click on the other label opens nothing.
    QTest::mouseClick(W->MoreSoftwareLabel, Qt::LeftButton);
    QCOMPARE(Opened.size(), size_t(1));
  }
};

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
