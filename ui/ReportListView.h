#pragma once

#include "platform/Object.h"

#include <QTreeWidget>

#include <functional>

// The report list of the main window: a tree widget used as a flat list that never shows a
// horizontal scroll bar (columns beyond the right edge are cut off) and tells its owner when
// the mouse pointer enters or leaves it.
class TReportListView : public QTreeWidget, public TObject {
  Q_OBJECT
public:
  explicit TReportListView(QWidget* Parent = nullptr);

  std::function<void(TObject* Sender)> OnMouseEnter;
  std::function<void(TObject* Sender)> OnMouseLeave;

protected:
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
};
