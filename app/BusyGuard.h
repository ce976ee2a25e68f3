#pragma once

#include "app/UserInterface.h"

// Gives the window back when a command ends, however it ends: the normal cursor and the
// cleaning button enabled again, before any error reaches the window's error box.
class TBusyGuard {
public:
  explicit TBusyGuard(TUserInterface& UI) : FUI(UI) {}
  ~TBusyGuard() {
    FUI.SetBusyCursor(false);
    FUI.SetCleanButtonEnabled(true);
  }
  TBusyGuard(const TBusyGuard&) = delete;
  TBusyGuard& operator=(const TBusyGuard&) = delete;

private:
  TUserInterface& FUI;
};
