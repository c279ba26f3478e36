// Preloaded into a program that is being counted (compare.py --counts): its
// clock reads 1.0, 1.5, 2.0, ... seconds, the same at every run. A counting
// run measures no time, but the program still formats and prints what it
// read, and the digits decide which code and data the report touches between
// the phases, and so what the simulated caches hold when the next phase
// starts. With the clock fixed, two counting runs agree to the last miss.
//
// Only the program's own readings are fixed. An allocator preloaded beside it
// (mimalloc, jemalloc) reads the clock too, to pace the return of freed
// memory; fixed readings would make those calls shift the program's, so any
// caller outside the executable gets the real clock, through the system call
// itself (dlsym could allocate, and so call back into that allocator).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// The executable is the first object of the dynamic linker's list.
bool CalledFromTheProgram(void* caller) {
  Dl_info info;
  void* map = nullptr;
  if (dladdr1(caller, &info, &map, RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    return false;
  }
  return map == _r_debug.r_map;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
  if (!CalledFromTheProgram(__builtin_return_address(0))) {
    return static_cast<int>(syscall(SYS_clock_gettime, clock, now));
  }
  static long long halves = 2;
  now->tv_sec = static_cast<time_t>(halves / 2);
  now->tv_nsec = halves % 2 == 0 ? 0 : 500'000'000;
  ++halves;
  return 0;
}
