// How the leftist heap's cost grows with its size, beside the heaps users
// pick instead, on the same keys in the same binary.
//
// Workloads, each at n = 2^10 .. 2^22 (2^24 with --large):
//   Insert     n keys into an empty heap;
//   DeleteMax  until a heap of n keys is empty;
//   Merge      two heaps of n/2 keys each (one operation);
//   Floor      one node allocation plus its release, n times: the part of
//              Insert and DeleteMax that no heap of separate nodes avoids.
//
// Only the workload itself is timed (manual timing): the keys are drawn
// beforehand from a fixed-seed generator, and heaps are built or released
// outside the timed region. Counters, gathered in separate untimed passes:
//   ops              operations per iteration (n, or 1 for Merge);
//   per_op           time per operation;
//   merge_calls      Merge calls per DeleteMax or per Merge (leftist heaps);
//   bytes_per_key    heap memory per key after Insert (glibc only).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if __has_include(<ext/pb_ds/priority_queue.hpp>)
#include <ext/pb_ds/priority_queue.hpp>
#define HEAP_HAVE_PBDS 1
#endif

#if defined(HEAP_HAVE_BOOST)
#include <boost/heap/d_ary_heap.hpp>
#include <boost/heap/heap_merge.hpp>
#include <boost/heap/pairing_heap.hpp>
#include <boost/heap/skew_heap.hpp>
#endif

#include "heaps/style_adapters.h"

namespace {

using Clock = std::chrono::steady_clock;

// The same keys for every heap at a size: uniform over rand()'s range on
// glibc, from a fixed seed.
const std::vector<int>& Keys(std::size_t n) {
  static std::map<std::size_t, std::vector<int>> cache;
  std::vector<int>& keys = cache[n];
  if (keys.empty()) {
    std::mt19937 generator(20261222);
    std::uniform_int_distribution<int> distribution(0, 2147483647);
    keys.resize(n);
    for (int& key : keys) key = distribution(generator);
  }
  return keys;
}

// The number of Merge calls that Merge(a, b) makes, counted without changing
// either heap: each call that finds both sides non-empty descends the right
// spine of the one with the larger root, and the last call finds one empty.
std::int64_t MergeCalls(const Node* a, const Node* b) {
  std::int64_t calls = 1;
  while (a != nullptr && b != nullptr) {
    if (a->key < b->key) std::swap(a, b);
    a = a->right;
    ++calls;
  }
  return calls;
}

// The leftist styles come with their adapters (NodeStyle, ClassStyle); the
// heaps users pick instead get the same interface here: Insert, DeleteMax
// (remove the maximum) and MergeFrom (take all of `other`).

// An array heap merges by pushing every element of the other.
class StdStyle : private std::priority_queue<int> {
 public:
  static constexpr const char* kName = "std::priority_queue";
  void Insert(int key) { push(key); }
  void DeleteMax() { pop(); }
  void MergeFrom(StdStyle& other) {
    for (int key : other.c) push(key);
    other.c.clear();
  }
};

#if defined(HEAP_HAVE_PBDS)
class PbdsPairingStyle {
 public:
  static constexpr const char* kName = "pbds-pairing";
  void Insert(int key) { heap_.push(key); }
  void DeleteMax() { heap_.pop(); }
  void MergeFrom(PbdsPairingStyle& other) { heap_.join(other.heap_); }

 private:
  __gnu_pbds::priority_queue<int, std::less<int>, __gnu_pbds::pairing_heap_tag> heap_;
};
#endif

#if defined(HEAP_HAVE_BOOST)
template <typename Heap, const char* Name>
class BoostStyle {
 public:
  static constexpr const char* kName = Name;
  void Insert(int key) { heap_.push(key); }
  void DeleteMax() { heap_.pop(); }
  // Mergeable heaps merge in place; the others push every element.
  void MergeFrom(BoostStyle& other) { boost::heap::heap_merge(heap_, other.heap_); }

 private:
  Heap heap_;
};
constexpr char kBoostPairing[] = "boost-pairing";
constexpr char kBoostSkew[] = "boost-skew";
constexpr char kBoostDary[] = "boost-d_ary4";
using BoostPairingStyle = BoostStyle<boost::heap::pairing_heap<int>, kBoostPairing>;
using BoostSkewStyle = BoostStyle<boost::heap::skew_heap<int>, kBoostSkew>;
using BoostDaryStyle =
    BoostStyle<boost::heap::d_ary_heap<int, boost::heap::arity<4>, boost::heap::mutable_<false>>,
               kBoostDary>;
#endif

template <typename Heap, typename = void>
struct IsLeftist : std::false_type {};
template <typename Heap>
struct IsLeftist<Heap, std::void_t<decltype(std::declval<const Heap&>().root())>> : std::true_type {
};

template <typename Heap>
void Fill(Heap& heap, const int* begin, const int* end) {
  for (const int* key = begin; key != end; ++key) heap.Insert(*key);
}

void SetOpCounters(benchmark::State& state, double ops) {
  state.counters["ops"] = ops;
  state.counters["per_op"] = benchmark::Counter(
      ops, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <typename Heap>
void InsertWorkload(benchmark::State& state) {
  const std::vector<int>& keys = Keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto heap = std::make_unique<Heap>();
    const auto start = Clock::now();
    Fill(*heap, keys.data(), keys.data() + keys.size());
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  SetOpCounters(state, static_cast<double>(keys.size()));
#if defined(__GLIBC__)
  auto heap = std::make_unique<Heap>();
  const std::size_t empty = mallinfo2().uordblks;
  Fill(*heap, keys.data(), keys.data() + keys.size());
  state.counters["bytes_per_key"] =
      static_cast<double>(mallinfo2().uordblks - empty) / static_cast<double>(keys.size());
#endif
}

template <typename Heap>
void DeleteMaxWorkload(benchmark::State& state) {
  const std::vector<int>& keys = Keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto heap = std::make_unique<Heap>();
    Fill(*heap, keys.data(), keys.data() + keys.size());
    const auto start = Clock::now();
    for (std::size_t i = 0; i < keys.size(); ++i) heap->DeleteMax();
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  SetOpCounters(state, static_cast<double>(keys.size()));
  if constexpr (IsLeftist<Heap>::value) {
    Heap heap;
    Fill(heap, keys.data(), keys.data() + keys.size());
    std::int64_t calls = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      calls += MergeCalls(heap.root()->left, heap.root()->right);
      heap.DeleteMax();
    }
    state.counters["merge_calls"] = static_cast<double>(calls) / static_cast<double>(keys.size());
  }
}

// A single merge of two leftist heaps takes about as long as two clock
// readings, so small sizes merge a batch of heap pairs per timed region. The
// iteration count is fixed, because building the pairs, untimed, costs far
// more than the merges and would otherwise stretch the run without end.
std::size_t MergeBatch(std::size_t n) { return std::max<std::size_t>(1, (1u << 16) / n); }
benchmark::IterationCount MergeIterations(std::size_t n) {
  return static_cast<benchmark::IterationCount>(std::clamp<std::size_t>((1u << 18) / n, 2, 64));
}

template <typename Heap>
void MergeWorkload(benchmark::State& state) {
  const std::vector<int>& keys = Keys(static_cast<std::size_t>(state.range(0)));
  const int* middle = keys.data() + keys.size() / 2;
  const std::size_t batch = MergeBatch(keys.size());
  for (auto _ : state) {
    std::vector<std::unique_ptr<Heap>> a(batch);
    std::vector<std::unique_ptr<Heap>> b(batch);
    for (std::size_t i = 0; i < batch; ++i) {
      a[i] = std::make_unique<Heap>();
      b[i] = std::make_unique<Heap>();
      Fill(*a[i], keys.data(), middle);
      Fill(*b[i], middle, keys.data() + keys.size());
    }
    const auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) a[i]->MergeFrom(*b[i]);
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  SetOpCounters(state, static_cast<double>(batch));
  if constexpr (IsLeftist<Heap>::value) {
    Heap a;
    Heap b;
    Fill(a, keys.data(), middle);
    Fill(b, middle, keys.data() + keys.size());
    state.counters["merge_calls"] = static_cast<double>(MergeCalls(a.root(), b.root()));
  }
}

void FloorWorkload(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<Node*> nodes(n);
  for (auto _ : state) {
    const auto start = Clock::now();
    for (Node*& node : nodes) node = new Node{0, nullptr, nullptr, 0};
    benchmark::ClobberMemory();
    for (Node* node : nodes) delete node;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  SetOpCounters(state, static_cast<double>(n));
}

void Sizes(benchmark::internal::Benchmark* benchmark, int max_log2) {
  benchmark->RangeMultiplier(2)
      ->Range(1 << 10, 1 << max_log2)
      ->UseManualTime()
      ->Unit(benchmark::kNanosecond);
}

template <typename Heap>
void RegisterHeap(int max_log2) {
  const std::string name = Heap::kName;
  for (auto [workload, function] : {std::pair{"Insert/", &InsertWorkload<Heap>},
                                    std::pair{"DeleteMax/", &DeleteMaxWorkload<Heap>}}) {
    Sizes(benchmark::RegisterBenchmark((workload + name).c_str(), function), max_log2);
  }
  for (int log2 = 10; log2 <= max_log2; ++log2) {
    const std::size_t n = std::size_t{1} << log2;
    benchmark::RegisterBenchmark(("Merge/" + name).c_str(), &MergeWorkload<Heap>)
        ->Arg(static_cast<std::int64_t>(n))
        ->Iterations(MergeIterations(n))
        ->UseManualTime()
        ->Unit(benchmark::kNanosecond);
  }
}

// Debian's Google Benchmark is built without NDEBUG, so it warns at every
// start that the "Library was built as DEBUG". That concerns the library's own
// bookkeeping between iterations; every workload here times only itself
// (manual time), so the warning says nothing about these figures and is left
// out of the context the console shows. The JSON still records the library's
// build type.
class ConsoleWithoutDebugWarning : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  bool ReportContext(const Context& context) override {
    std::ostream& err = GetErrorStream();
    std::ostringstream text;
    SetErrorStream(&text);
    const bool ok = ConsoleReporter::ReportContext(context);
    SetErrorStream(&err);
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Library was built as DEBUG") == std::string::npos) err << line << '\n';
    }
    return ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // --large extends the sizes from 2^22 to 2^24; everything else goes to
  // Google Benchmark.
  int max_log2 = 22;
  bool console = true;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0) {
      max_log2 = 24;
    } else {
      if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 &&
          std::strcmp(argv[i] + 19, "console") != 0) {
        console = false;
      }
      argv[kept++] = argv[i];
    }
  }
  argc = kept;

  RegisterHeap<NodeStyle>(max_log2);
  RegisterHeap<ClassStyle>(max_log2);
  RegisterHeap<StdStyle>(max_log2);
#if defined(HEAP_HAVE_PBDS)
  RegisterHeap<PbdsPairingStyle>(max_log2);
#endif
#if defined(HEAP_HAVE_BOOST)
  RegisterHeap<BoostPairingStyle>(max_log2);
  RegisterHeap<BoostSkewStyle>(max_log2);
  RegisterHeap<BoostDaryStyle>(max_log2);
#else
  benchmark::AddCustomContext("boost", "not found at build time: Boost.Heap rows skipped");
#endif
  Sizes(benchmark::RegisterBenchmark("Floor/new+delete", FloorWorkload), max_log2);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (console) {
    ConsoleWithoutDebugWarning reporter(benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
