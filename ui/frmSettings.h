#pragma once

#include "settings/MailSettings.h"

#include <QDialog>
#include <QString>

#include <string>

class QComboBox;
class QFrame;
class QSpinBox;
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
  QWidget* TabSheet3;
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
  // The "Connection" tab: security choice, port, and a warning for plain text to another host.
  QLabel* Label6;
  QLabel* Label7;
  QComboBox* cbSecurity;
  QSpinBox* edtPort;
  QLabel* lblPlainWarning;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;

private:
  // The choice in the combo box, and back; the entries follow TMailSecurity's order of
  // preference: SSL/TLS, STARTTLS, None.
  TMailSecurity SecurityChoice() const;
  void SecurityChanged();
  void UpdateWarning();

  // The text of an edit as bytes: the bytes read from the file while the shown text is
  // unchanged, so that OK without a change stores exactly what was read.
  std::string EditBytes(const QString& Shown, const std::string& Loaded) const;

  TForm1& FForm;
  TMailSettings FLoaded;
  TMailSecurity FShownSecurity = TMailSecurity::SslTls;
};
