// Writes the program's icon as the PNG files of a hicolor icon theme:
//   veltrane_icons OUTPUT_DIR ICON_NAME
// gives OUTPUT_DIR/hicolor/<n>x<n>/apps/ICON_NAME.png for every size a desktop asks for.
#include "ui/Artwork.h"

#include <QDir>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veltrane_icons OUTPUT_DIR ICON_NAME\n");
    return 2;
  }
  // Drawing needs no screen: the build may run where there is none.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int QtArgc = 1;
  QGuiApplication App(QtArgc, argv);
  const QString Output = QString::fromLocal8Bit(argv[1]);
  const QString Name = QString::fromLocal8Bit(argv[2]);
  for (int Size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString Directory = QString("%1/hicolor/%2x%2/apps").arg(Output).arg(Size);
    if (!QDir().mkpath(Directory) ||
        !ProductIconImage(Size).save(Directory + "/" + Name + ".png", "PNG")) {
      std::fprintf(stderr, "veltrane_icons: cannot write %s\n", qPrintable(Directory));
      return 1;
    }
  }
  return 0;
}
