#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>

// Wall-clock seconds on a steady clock, and a timeval (as rusage reports CPU time) in seconds.
inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double Seconds(const timeval& T) {
  return T.tv_sec + T.tv_usec / 1e6;
}

// CPU seconds this process has used so far, user and system.
inline double CpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
}
