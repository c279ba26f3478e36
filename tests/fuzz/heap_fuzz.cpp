// libFuzzer target: applies a sequence of operations to both heap styles side
// by side with a reference multiset, and checks that all three agree.
//
// The input is read as operations. Each starts with a byte whose low two bits
// pick the operation and whose next bit picks one of two heaps:
//   0, 1  insert the next four bytes as a key (0 also insert a small key,
//         from the next byte, so that equal keys are common);
//   2     delete the maximum;
//   3     merge the other heap into the picked one, leaving the other empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "tests/heap_adapters.h"
#include "tests/heap_invariants.h"

namespace {

using Reference = std::multiset<int, std::greater<int>>;

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "heap_fuzz: %s\n", what);
    std::abort();
  }
}

template <typename Heap>
void RequireMatches(const Heap& heap, const Reference& reference) {
  const ::testing::AssertionResult valid = IsLeftistHeap(heap.root(), reference.size());
  if (!valid) std::fprintf(stderr, "heap_fuzz: %s\n", valid.message());
  Require(static_cast<bool>(valid), "invariants broken");
  if (reference.empty()) {
    Require(heap.root() == nullptr, "empty heap with a root");
  } else {
    Require(heap.root()->key == *reference.begin(), "maximum differs from the reference");
  }
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  std::uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  int Key() {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | Byte();
    int key;
    std::memcpy(&key, &bits, sizeof key);
    return key;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  NodeStyle nodes[2];
  ClassStyle classes[2];
  Reference references[2];

  while (!input.empty()) {
    const std::uint8_t op = input.Byte();
    const int picked = (op >> 2) & 1;
    const int other = 1 - picked;
    switch (op & 3) {
      case 0:
      case 1: {
        const int key = (op & 3) == 0 ? input.Byte() % 8 : input.Key();
        nodes[picked].Insert(key);
        classes[picked].Insert(key);
        references[picked].insert(key);
        break;
      }
      case 2: {
        const int want = references[picked].empty() ? 0 : *references[picked].begin();
        if (!references[picked].empty()) references[picked].erase(references[picked].begin());
        Require(nodes[picked].DeleteMax() == want, "node heap removed the wrong key");
        Require(classes[picked].DeleteMax() == want, "class heap removed the wrong key");
        break;
      }
      case 3: {
        nodes[picked].MergeFrom(nodes[other]);
        classes[picked].MergeFrom(classes[other]);
        references[picked].merge(references[other]);
        break;
      }
    }
    for (int h = 0; h < 2; ++h) {
      RequireMatches(nodes[h], references[h]);
      RequireMatches(classes[h], references[h]);
    }
  }

  for (int h = 0; h < 2; ++h) {
    for (int want : references[h]) {
      Require(nodes[h].DeleteMax() == want, "node heap drained out of order");
      Require(classes[h].DeleteMax() == want, "class heap drained out of order");
    }
    Require(nodes[h].root() == nullptr && classes[h].root() == nullptr, "heap not empty");
  }
  return 0;
}
