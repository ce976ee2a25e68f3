#pragma once

#include "settings/MailSettings.h"

#include <QDialog>
#include <QString>

#include <string>

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TForm1;

// The settings dialog: fills itself from the settings file when created; OK saves the file and,
// only when that succeeded, hands the values to the main window.
class TfrmSettings : public QDialog {
  Q_OBJECT
public:
  explicit TfrmSettings(TForm1& Form, QWidget* Parent = nullptr);

  void FormCreate();
  void OKBtnClick();

  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QFrame* Bevel1;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLineEdit* edtHost;
  QLineEdit* edtUser;
  QLineEdit* edtPassword;
  QPlainTextEdit* memFilters;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;

private:
  // The text of an edit as bytes: the bytes read from the file while the shown text is
  // unchanged, so that OK without a change stores exactly what was read.
  std::string EditBytes(const QString& Shown, const std::string& Loaded) const;

  TForm1& FForm;
  TMailSettings FLoaded;
};
