#pragma once

#include "platform/EventQueue.h"

// Waits until the process behind PidFd (a pidfd, readable once the process has ended) ends, or
// TimeoutMs pass (a negative time-out waits as long as it takes). With a Queue the wait runs
// that queue, so the window keeps answering meanwhile; without one it blocks in poll. True when
// the process ended.
bool WaitForProcessExit(int PidFd, int TimeoutMs, TEventQueue* Queue);
