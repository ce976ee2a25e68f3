#pragma once

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPixmap>

// The product pictures, drawn at run time: the 82 x 27 logo of the header and the About box,
// and the 32 x 32 window icon.
QPixmap ProductLogo();
QIcon ProductIcon();
// The icon's picture at Size x Size pixels on a transparent ground; the desktop's icon files
// are made from it when the program is built.
QImage ProductIconImage(int Size);

// The design's font, "MS Sans Serif" 8 point (11 pixels); the system's sans font stands in
// where it is missing.
QFont DesignFont();
