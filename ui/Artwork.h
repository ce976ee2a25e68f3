#pragma once

#include <QIcon>
#include <QPixmap>

// The product pictures, drawn at run time: the 82 x 27 logo of the header and the About box,
// and the 32 x 32 window icon.
QPixmap ProductLogo();
QIcon ProductIcon();
