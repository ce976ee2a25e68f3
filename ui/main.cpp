#include "settings/SettingsFile.h"
#include "ui/MainWindow.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication App(argc, argv);
  TMainWindow Window(SettingsFileName());
  Window.show();
  return App.exec();
}
