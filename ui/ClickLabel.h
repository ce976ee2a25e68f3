#pragma once

#include <QLabel>

#include <functional>

// A label that reports a left-button click, for the web link of the header.
class TClickLabel : public QLabel {
  Q_OBJECT
public:
  explicit TClickLabel(QWidget* Parent = nullptr);

  std::function<void()> OnClick;

protected:
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

private:
  bool FPressed = false;
};
