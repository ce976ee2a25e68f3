/*
 * Sets up the report list as a flat, non-expandable tree widget and reports the pointer entering
 * or leaving through the owner's callbacks, when set, after Qt's own handling.
 */
#include "ui/ReportListView.h"

TReportListView::TReportListView(QWidget* Parent) : QTreeWidget(Parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setItemsExpandable(false);
}

void TReportListView::enterEvent(QEnterEvent* Event) {
  QTreeWidget::enterEvent(Event);
  if (OnMouseEnter)
    OnMouseEnter(this);
}

void TReportListView::leaveEvent(QEvent* Event) {
  QTreeWidget::leaveEvent(Event);
  if (OnMouseLeave)
    OnMouseLeave(this);
}
