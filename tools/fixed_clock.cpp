// Preloaded into a program that is being counted (compare.py --counts): its
// clock reads 1.0, 1.5, 2.0, ... seconds, the same at every run. A counting
// run measures no time, but the program still formats and prints what it
// read, and the digits decide which code and data the report touches between
// the phases, and so what the simulated caches hold when the next phase
// starts. With the clock fixed, two counting runs agree to the last miss.
#include <time.h>

extern "C" int clock_gettime(clockid_t, struct timespec* now) {
  static long long halves = 2;
  now->tv_sec = static_cast<time_t>(halves / 2);
  now->tv_nsec = halves % 2 == 0 ? 0 : 500'000'000;
  ++halves;
  return 0;
}
