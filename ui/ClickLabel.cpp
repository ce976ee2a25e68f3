/*
 * Turns a label into a clickable link: a left press arms it, and a left release inside the label's
 * rectangle disarms it and calls OnClick when one is set.
 */
#include "ui/ClickLabel.h"

#include <QMouseEvent>

TClickLabel::TClickLabel(QWidget* Parent) : QLabel(Parent) {}

void TClickLabel::mousePressEvent(QMouseEvent* Event) {
  QLabel::mousePressEvent(Event);
  FPressed = Event->button() == Qt::LeftButton;
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* Event) {
  QLabel::mouseReleaseEvent(Event);
  bool Click = FPressed && Event->button() == Qt::LeftButton && rect().contains(Event->pos());
  FPressed = false;
  if (Click && OnClick)
    OnClick();
}
