#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

// The web address of the program's maker, shown in the header link and the About box.
extern const char* const MakerWebAddress;
extern const char* const MakerWebUrl;

// The About box: fixed texts, the product logo and an OK button.
class TAboutBox : public QDialog {
  Q_OBJECT
public:
  explicit TAboutBox(QWidget* Parent = nullptr);

  QFrame* InfoPanel;
  QLabel* ProgramIcon;
  QLabel* ProductName;
  QLabel* Version;
  QLabel* Copyright;
  QLabel* Comments;
  QPushButton* OKButton;
};

// The box shown at the moment, if any.
extern TAboutBox* AboutBox;
