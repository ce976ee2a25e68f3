/*
 * Sets a tree widget up as a flat, non-expandable list without a horizontal scroll bar, and calls
 * OnMouseEnter or OnMouseLeave, when set, after Qt's own handling of the pointer entering or
 * leaving.
 */
#include "ui/QZListView.h"

TQZListView::TQZListView(QWidget* Parent) : QTreeWidget(Parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setItemsExpandable(false);
}

void TQZListView::enterEvent(QEnterEvent* Event) {
  QTreeWidget::enterEvent(Event);
  if (OnMouseEnter)
    OnMouseEnter(this);
}

void TQZListView::leaveEvent(QEvent* Event) {
  QTreeWidget::leaveEvent(Event);
  if (OnMouseLeave)
    OnMouseLeave(this);
}
