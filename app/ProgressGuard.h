#pragma once

#include "app/UserInterface.h"

// Hides the progress indicator when a run over the mailbox ends, however it ends.
class TProgressGuard {
public:
  explicit TProgressGuard(TUserInterface& UI) : FUI(UI) {}
  ~TProgressGuard() { FUI.SetProgress(0, 0); }
  TProgressGuard(const TProgressGuard&) = delete;
  TProgressGuard& operator=(const TProgressGuard&) = delete;

private:
  TUserInterface& FUI;
};
