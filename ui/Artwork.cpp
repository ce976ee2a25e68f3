/*
 * Draws the product pictures in code rather than loading image files. A shared helper paints a
 * shield with a check mark into any rectangle. The logo puts that shield on a gradient band beside
 * bold two-letter text. The icon paints the shield alone on a transparent square at 16, 32 and 48
 * pixels. The design font is built here as well.
 */
#include "ui/Artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

// A shield with a check mark, filling the given square.
void DrawShield(QPainter& P, const QRectF& R) {
  QPainterPath Shield;
  const qreal X = R.x(), Y = R.y(), W = R.width(), H = R.height();
  // The outline runs clockwise from the top centre: a straight line to the right shoulder at 18%
  // of the height, a curve to the bottom point, and a mirrored curve up to the left shoulder;
  // closeSubpath then draws the left edge back to the top.
  Shield.moveTo(X + W / 2, Y);
  Shield.lineTo(X + W, Y + H * 0.18);
  Shield.cubicTo(X + W, Y + H * 0.62, X + W * 0.78, Y + H * 0.86, X + W / 2, Y + H);
  Shield.cubicTo(X + W * 0.22, Y + H * 0.86, X, Y + H * 0.62, X, Y + H * 0.18);
  Shield.closeSubpath();
  QLinearGradient Fill(R.topLeft(), R.bottomRight());
  Fill.setColorAt(0, QColor(0x2e, 0x8b, 0x3e));
  Fill.setColorAt(1, QColor(0x14, 0x5a, 0x24));
  // The outline pen scales as W / 16 but is never thinner than one pixel; for the logo's 18-pixel
  // shield it is 1.125.
  P.setPen(QPen(QColor(0x0b, 0x3d, 0x17), qMax<qreal>(1, W / 16)));
  P.setBrush(Fill);
  P.drawPath(Shield);
  QPainterPath Check;
  Check.moveTo(X + W * 0.27, Y + H * 0.50);
  Check.lineTo(X + W * 0.45, Y + H * 0.68);
  Check.lineTo(X + W * 0.75, Y + H * 0.30);
  // The check's stroke is W / 8 with a floor of 1.5 pixels: 2.25 for the logo's shield, and 1.625
  // for the 16-pixel icon, whose shield is 13 wide.
  P.setPen(QPen(Qt::white, qMax<qreal>(1.5, W / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The brush is cleared so that the open check path is stroked only, not filled.
  P.setBrush(Qt::NoBrush);
  P.drawPath(Check);
}

} // namespace

QPixmap ProductLogo() {
  // The pixmap's initial contents are undefined; the gradient fill below covers every pixel before
  // anything else is drawn.
  QPixmap Logo(82, 27);
  QPainter P(&Logo);
  P.setRenderHint(QPainter::Antialiasing);
  QLinearGradient Back(0, 0, 0, 27);
  Back.setColorAt(0, QColor(0x1c, 0x3f, 0x94));
  Back.setColorAt(1, QColor(0x00, 0x00, 0x80));
  P.fillRect(Logo.rect(), Back);
  // The shield sits in an 18 x 21 box at the left, and the text rectangle starts at x 25, just
  // right of it.
  DrawShield(P, QRectF(4, 3, 18, 21));
  QFont Font(QStringLiteral("Arial"));
  Font.setStyleHint(QFont::SansSerif);
  Font.setPixelSize(15);
  Font.setBold(true);
  P.setFont(Font);
  P.setPen(Qt::white);
  P.drawText(QRect(25, 0, 55, 27), Qt::AlignCenter, QStringLiteral("QZ"));
  P.end();
  return Logo;
}

QImage ProductIconImage(int Size) {
  QImage Icon(Size, Size, QImage::Format_ARGB32_Premultiplied);
  Icon.fill(Qt::transparent);
  QPainter P(&Icon);
  P.setRenderHint(QPainter::Antialiasing);
  // Shapes are laid out on a 32-unit grid scaled to Size, so at Size 16 one unit is half a pixel
  // and the shield box is 13 x 14.5 at (1.5, 0.75).
  const qreal Unit = Size / 32.0;
  DrawShield(P, QRectF(3 * Unit, 1.5 * Unit, 26 * Unit, 29 * Unit));
  P.end();
  return Icon;
}

QIcon ProductIcon() {
  QIcon Icon;
  // Three sizes are supplied so the platform can pick the nearest one instead of scaling a single
  // image.
  for (int Size : {16, 32, 48})
    Icon.addPixmap(QPixmap::fromImage(ProductIconImage(Size)));
  return Icon;
}

QFont DesignFont() {
  QFont Font(QStringLiteral("MS Sans Serif"));
  Font.setStyleHint(QFont::SansSerif);
  Font.setPixelSize(11);
  return Font;
}
