/*
 * Builds the caption and texts of the program's message boxes and shows them modally as plain
 * text; CallGuarded runs a handler and turns whatever it throws into the error box.
 */
#include "ui/MessageBoxes.h"

#include "platform/Exception.h"
#include "ui/QtText.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <exception>

QString ApplicationTitleFromPath(const QString& FilePath) {
  QString Name = QFileInfo(FilePath).fileName();
  qsizetype Dot = Name.indexOf(QLatin1Char('.'));
  if (Dot >= 0)
    Name.truncate(Dot);
  // A file name that starts with a dot, such as ".hidden", truncates to nothing and gives an empty
  // title.
  if (Name.isEmpty())
    return Name;
  return Name.left(1).toUpper() + Name.mid(1).toLower();
}

QString ApplicationTitle() {
  return ApplicationTitleFromPath(QCoreApplication::applicationFilePath());
}

std::string ErrorBoxText(const std::string& Message) {
  // The cast compares bytes as unsigned, so a trailing UTF-8 byte also gets a full stop; "Failed!"
  // stays as it is because "!" sorts before ".".
  if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.')
    return Message + ".";
  return Message;
}

namespace {

void ShowBox(QMessageBox::Icon Icon, const std::string& Text) {
  QMessageBox Box(Icon, ApplicationTitle(), ToQString(Text), QMessageBox::Ok);
  // Texts may come from a mail server: never read them as markup.
  Box.setTextFormat(Qt::PlainText);
  Box.exec();
}

} // namespace

void ShowErrorBox(const std::string& Message) {
  ShowBox(QMessageBox::Critical, ErrorBoxText(Message));
}

void ShowNoticeBox(const std::string& Text) {
  ShowBox(QMessageBox::NoIcon, Text);
}

void CallGuarded(const std::function<void()>& Handler) {
  std::string Message;
  try {
    Handler();
    return;
  } catch (const Exception& E) {
    Message = E.Message();
  } catch (const std::exception& E) {
    Message = E.what();
  } catch (...) {
    Message = "Unknown error";
  }
  // Showing the box is guarded too, so nothing raised there leaves CallGuarded.
  try {
    ShowErrorBox(Message);
  } catch (...) {
  }
}
