#include "app/CommandLine.h"
#include "settings/SettingsFile.h"
#include "ui/DesktopIdentity.h"
#include "ui/MainWindow.h"

#include <QApplication>

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
  // A reader that went away (a closed pipe, a peer that reset) is an error the writer reports,
  // never a reason for the program to die.
  std::signal(SIGPIPE, SIG_IGN);
  // The command line's commands run before Qt is touched, so they need no display.
  TCommandLine Line(argc, argv);
  if (!Line.WantsWindow())
    return Line.Run(std::cout, std::cerr);
  QApplication App(argc, argv);
  SetDesktopIdentity();
  TMainWindow Window(SettingsFileName());
  Window.show();
  return App.exec();
}
