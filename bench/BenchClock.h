#pragma once

#include <sys/time.h>

#include <chrono>

// Wall-clock seconds on a steady clock, and a timeval (as rusage reports CPU time) in seconds.
inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double Seconds(const timeval& T) {
  return T.tv_sec + T.tv_usec / 1e6;
}
