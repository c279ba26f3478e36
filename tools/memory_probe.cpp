// How fast this CPU reaches memory right now: the nanoseconds of one load
// that depends on the one before, over a buffer twice the last-level cache,
// printed as "ns per load: 152.31". The runner takes it just before each
// timed run, on that run's CPU, so that every run's time sits beside the
// speed of the memory it ran against.
//
// DeleteMax walks 32 MB of nodes, as large as the 32 MiB last-level cache
// that the machine's other work shares: how much of the walk that cache
// holds, and what a miss costs, are what other guests, the study's own
// co-running workers and the boot move. A chase over 64 MiB in one random
// cycle of cache lines misses in the same regime and cannot overlap its
// loads, so it reads the latency a conditional-move program pays in full.
//
// The cycle is the same at every run (a fixed seed): a probe that moves
// moves with the machine, not with its own layout.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kBufferBytes = std::size_t{64} << 20;
constexpr std::size_t kLines = kBufferBytes / kLineBytes;
// Loads before the timed ones: the first reach pages the build of the cycle
// left cold in the TLB.
constexpr std::size_t kWarmLoads = 20'000;
constexpr std::size_t kTimedLoads = 200'000;

struct alignas(kLineBytes) Line {
  const Line* next;
};
static_assert(sizeof(Line) == kLineBytes, "one node a cache line");

// xorshift64*: any fixed sequence would do; it needs no library state.
class Random {
 public:
  std::uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  std::size_t Below(std::size_t bound) { return static_cast<std::size_t>(Next() % bound); }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Sattolo's algorithm (Sattolo 1986, "An algorithm to generate a random
// cyclic permutation"): one cycle through every line, so the chase never
// falls into a short loop that the caches hold.
std::unique_ptr<Line[]> OneCycle() {
  std::vector<std::uint32_t> order(kLines);
  for (std::size_t i = 0; i < kLines; ++i) {
    order[i] = static_cast<std::uint32_t>(i);
  }
  Random random;
  for (std::size_t i = kLines - 1; i > 0; --i) {
    std::swap(order[i], order[random.Below(i)]);
  }
  std::unique_ptr<Line[]> lines(new Line[kLines]);
  for (std::size_t i = 0; i < kLines; ++i) {
    lines[order[i]].next = &lines[order[(i + 1) % kLines]];
  }
  return lines;
}

const Line* Chase(const Line* at, std::size_t loads) {
  for (std::size_t i = 0; i < loads; ++i) {
    at = at->next;
  }
  return at;
}

}  // namespace

int main() {
  const std::unique_ptr<Line[]> lines = OneCycle();
  const Line* at = Chase(&lines[0], kWarmLoads);
  const auto started = std::chrono::steady_clock::now();
  at = Chase(at, kTimedLoads);
  const auto ended = std::chrono::steady_clock::now();
  if (at == nullptr) {  // never: it keeps the chase from being dropped
    return 1;
  }
  const double nanoseconds = std::chrono::duration<double, std::nano>(ended - started).count();
  std::printf("ns per load: %.2f\n", nanoseconds / static_cast<double>(kTimedLoads));
  return 0;
}
