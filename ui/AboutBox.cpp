#include "ui/AboutBox.h"

#include "ui/Artwork.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

const char* const MakerWebAddress = "www.qz-veltrane.example";
const char* const MakerWebUrl = "https://www.qz-veltrane.example/";

TAboutBox* AboutBox = nullptr;

TAboutBox::TAboutBox(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("About"));
  setFont(DesignFont());
  // Every child below is placed by absolute geometry inside this fixed 298 x 213 client area, so
  // nothing reflows and the box cannot be resized.
  setFixedSize(298, 213);

  InfoPanel = new QFrame(this);
  InfoPanel->setObjectName(QStringLiteral("InfoPanel"));
  InfoPanel->setGeometry(8, 8, 281, 161);
  InfoPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  InfoPanel->setLineWidth(1);

  ProgramIcon = new QLabel(InfoPanel);
  ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
  ProgramIcon->setGeometry(8, 16, 82, 27);
  ProgramIcon->setPixmap(ProductLogo());
  ProgramIcon->setScaledContents(true);

  // Each label shows plain text and is sized to that text by adjustSize at the given top-left
  // corner; the lambda captures InfoPanel by reference, so it may only run after the panel exists.
  auto AddLabel = [&](const char* Name, int Left, int Top, const QString& Text) {
    auto* L = new QLabel(Text, InfoPanel);
    L->setObjectName(QLatin1String(Name));
    L->setTextFormat(Qt::PlainText);
    L->move(Left, Top);
    L->adjustSize();
    return L;
  };
  ProductName = AddLabel("ProductName", 104, 16, QStringLiteral("Product Name : QZ Veltrane"));
  Version = AddLabel("Version", 104, 40, QStringLiteral("Version 1.3"));
  Copyright = AddLabel("Copyright", 8, 80,
                       QStringLiteral("Copyright (C) QZ Veltrane Software\n") +
                           QLatin1String(MakerWebAddress));
  Comments =
      AddLabel("Comments", 8, 120,
               QStringLiteral(
                   "Author company disclaims any malfunction or problem caused by this software."));
  // Word wrap is turned on after adjustSize has sized the label as one long line, so the next step
  // resets it to 254 pixels wide and to the height the wrapped text needs at that width; otherwise
  // the disclaimer would run past the 281-pixel panel.
  Comments->setWordWrap(true);
  Comments->setGeometry(8, 120, 254, Comments->heightForWidth(254));

  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setGeometry(111, 180, 75, 25);
  // As the default button, OK closes the box through accept when Enter is pressed.
  OKButton->setDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}
