// Preloaded into a benchmark program (LD_PRELOAD) to watch its procedure from
// outside, without changing the program: the generator, the clock, node
// allocations and releases, and how much of standard output had reached its
// file at each clock reading. When the process exits it writes what it saw,
// one "name value..." line each, to the file that HEAP_TRACE_OUT names; without
// that variable it only passes every call through.
//
// Events are counted per segment: the number of clock readings made so far
// (0 before the first, 1 during the Insert phase, 2 between the phases, 3
// during the DeleteMax phase, 4 after; later ones share the last slot).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "heaps/node.h"

namespace {

constexpr int kSegments = 6;
constexpr int kMaxReads = 16;
// Open addressing over node addresses, at most half full for a million nodes.
constexpr std::size_t kSlots = std::size_t{1} << 21;
constexpr std::uintptr_t kEmpty = 0;
constexpr std::uintptr_t kGone = 1;

struct Slot {
  std::uintptr_t address;
  int key;
  int insertion;  // the node's place in the order of allocation
};

struct Trace {
  bool enabled = std::getenv("HEAP_TRACE_OUT") != nullptr;
  int reads = 0;
  long long stdoutBytesAtRead[kMaxReads] = {};
  long long randCalls[kSegments] = {};
  long long srandCalls = 0;
  long long nodeAllocations[kSegments] = {};
  long long nodeReleases[kSegments] = {};
  // A node allocated with no rand() call since the one before it.
  long long allocationsWithoutTheirOwnKey = 0;
  // A released node whose key is not the rand() value drawn just before its
  // allocation, or that was never seen allocated.
  long long releasedKeyMismatches = 0;
  // A release of a larger key after a smaller one.
  long long releaseOrderViolations = 0;
  long long live = 0;
  bool randSinceAllocation = false;
  int lastRand = 0;
  bool anyReleased = false;
  int lastReleasedKey = 0;
  int inserted = 0;
  // A fingerprint of the order in which the nodes, by their place in the
  // order of allocation, were released: programs that build the same trees
  // release the same nodes in the same order, equal keys included.
  unsigned long long releaseOrderHash = 1469598103934665603ull;
  Slot* slots = nullptr;

  int Segment() const { return reads < kSegments ? reads : kSegments - 1; }
};

Trace& State() {
  static Trace trace;
  return trace;
}

std::size_t SlotOf(Slot* slots, std::uintptr_t address) {
  std::size_t i = (address >> 4) * 0x9E3779B97F4A7C15ull >> 43 & (kSlots - 1);
  while (slots[i].address != kEmpty && slots[i].address != address) i = (i + 1) & (kSlots - 1);
  return i;
}

long long StdoutBytes() {
  struct stat status;
  return fstat(1, &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

void RecordAllocation(void* p) {
  Trace& trace = State();
  ++trace.nodeAllocations[trace.Segment()];
  if (trace.reads != 1) return;  // only the Insert phase's nodes are followed
  if (!trace.randSinceAllocation) ++trace.allocationsWithoutTheirOwnKey;
  trace.randSinceAllocation = false;
  if (trace.slots == nullptr) {
    trace.slots = static_cast<Slot*>(std::calloc(kSlots, sizeof(Slot)));
    if (trace.slots == nullptr) std::abort();
  }
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  Slot& slot = trace.slots[SlotOf(trace.slots, address)];
  slot.address = address;
  slot.key = trace.lastRand;
  slot.insertion = trace.inserted++;
  ++trace.live;
}

// `known_node`: released with the size of a node. Without sized deallocation
// (Clang's default) a release is known as a node's only by its address.
void RecordRelease(void* p, bool known_node) {
  Trace& trace = State();
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  Slot* slot = trace.slots == nullptr ? nullptr : &trace.slots[SlotOf(trace.slots, address)];
  const bool followed = slot != nullptr && slot->address == address;
  if (!followed && !known_node) return;
  ++trace.nodeReleases[trace.Segment()];
  const int key = static_cast<const Node*>(p)->key;
  if (trace.anyReleased && key > trace.lastReleasedKey) ++trace.releaseOrderViolations;
  trace.anyReleased = true;
  trace.lastReleasedKey = key;
  if (!followed) {
    ++trace.releasedKeyMismatches;
    return;
  }
  if (slot->key != key) ++trace.releasedKeyMismatches;
  trace.releaseOrderHash =
      (trace.releaseOrderHash ^ static_cast<unsigned>(slot->insertion)) * 1099511628211ull;
  slot->address = kGone;
  --trace.live;
}

void Line(std::FILE* out, const char* name, const long long* values, int count) {
  std::fprintf(out, "%s", name);
  for (int i = 0; i < count; ++i) std::fprintf(out, " %lld", values[i]);
  std::fprintf(out, "\n");
}

__attribute__((destructor)) void WriteTrace() {
  Trace& trace = State();
  const char* path = std::getenv("HEAP_TRACE_OUT");
  if (!trace.enabled || path == nullptr) return;
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return;
  const long long reads = trace.reads;
  const long long finalBytes = StdoutBytes();
  Line(out, "clock_reads", &reads, 1);
  Line(out, "stdout_bytes_at_read", trace.stdoutBytesAtRead,
       trace.reads < kMaxReads ? trace.reads : kMaxReads);
  Line(out, "stdout_bytes_at_exit", &finalBytes, 1);
  Line(out, "rand_calls", trace.randCalls, kSegments);
  Line(out, "srand_calls", &trace.srandCalls, 1);
  Line(out, "node_allocations", trace.nodeAllocations, kSegments);
  Line(out, "node_releases", trace.nodeReleases, kSegments);
  Line(out, "allocations_without_their_own_key", &trace.allocationsWithoutTheirOwnKey, 1);
  Line(out, "released_key_mismatches", &trace.releasedKeyMismatches, 1);
  Line(out, "release_order_violations", &trace.releaseOrderViolations, 1);
  Line(out, "unreleased_nodes", &trace.live, 1);
  const auto hash = static_cast<long long>(trace.releaseOrderHash);
  Line(out, "release_order_hash", &hash, 1);
  std::fclose(out);
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rand() {
  static const auto next = Next<int (*)()>("rand");
  const int value = next();
  Trace& trace = State();
  ++trace.randCalls[trace.Segment()];
  trace.lastRand = value;
  trace.randSinceAllocation = true;
  return value;
}

extern "C" void srand(unsigned seed) {
  static const auto next = Next<void (*)(unsigned)>("srand");
  ++State().srandCalls;
  next(seed);
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
  static const auto next = Next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
  Trace& trace = State();
  if (trace.reads < kMaxReads) trace.stdoutBytesAtRead[trace.reads] = StdoutBytes();
  ++trace.reads;
  return next(clock, now);
}

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (size == sizeof(Node) && State().enabled) RecordAllocation(p);
  return p;
}

void operator delete(void* p) noexcept {
  if (p != nullptr && State().enabled) RecordRelease(p, false);
  std::free(p);
}

void operator delete(void* p, std::size_t size) noexcept {
  if (p != nullptr && State().enabled) RecordRelease(p, size == sizeof(Node));
  std::free(p);
}
