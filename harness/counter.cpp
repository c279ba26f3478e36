#include "harness/counter.h"

// The one place where the platform's clock is chosen.
#if defined(_WIN32)

#include <windows.h>

// LARGE_INTEGER's QuadPart is the signed 64-bit reading. The success results
// are ignored: both calls always succeed on Windows XP and later.
std::int64_t CounterFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

std::int64_t CounterValue() {
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  return count.QuadPart;
}

#else

#include <time.h>

// CLOCK_MONOTONIC in nanoseconds: never stepped by time adjustments, and its
// resolution is the finest the kernel offers.
std::int64_t CounterFrequency() { return 1'000'000'000; }

std::int64_t CounterValue() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

#endif
