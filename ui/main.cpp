#include "app/CommandLine.h"
#include "settings/SettingsFile.h"
#include "ui/MainWindow.h"

#include <QApplication>

#include <iostream>

int main(int argc, char** argv) {
  // The command line's commands run before Qt is touched, so they need no display.
  TCommandLine Line(argc, argv);
  if (!Line.WantsWindow())
    return Line.Run(std::cout, std::cerr);
  QApplication App(argc, argv);
  TMainWindow Window(SettingsFileName());
  Window.show();
  return App.exec();
}
