// Both heaps at the benchmark's size on key orders that build extreme shapes.
// Merge recurses only down right spines, so its depth must stay logarithmic
// however the keys arrive; a recursion that followed the long left chains
// ascending keys build would overflow the stack here.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/heap_adapters.h"
#include "tests/heap_invariants.h"

namespace {

constexpr int kCount = 1'000'000;

struct Order {
  const char* name;
  std::function<int(int)> key;
};
const Order kOrders[] = {
    {"ascending", [](int i) { return i; }},
    {"descending", [](int i) { return kCount - i; }},
    {"all equal", [](int) { return 42; }},
    {"alternating extremes", [](int i) { return i % 2 == 0 ? INT_MIN : INT_MAX; }},
};

// Fills a heap with kCount keys in `order`, checks it, then drains it and
// checks that the keys leave in non-increasing order.
template <typename Heap>
void FillAndDrain(const Order& order) {
  std::vector<int> keys(kCount);
  for (int i = 0; i < kCount; ++i) keys[static_cast<std::size_t>(i)] = order.key(i);

  Heap heap;
  for (int key : keys) heap.Insert(key);
  ASSERT_TRUE(IsLeftistHeap(heap.root(), keys.size()));

  std::sort(keys.begin(), keys.end(), std::greater<int>());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int key = heap.DeleteMax();
    ASSERT_EQ(key, keys[i]) << "removal " << i;
  }
  EXPECT_EQ(heap.root(), nullptr);
}

template <typename Adapter>
class FullSizeTest : public ::testing::Test {};
TYPED_TEST_SUITE(FullSizeTest, HeapStyles, HeapStyleNames);

TYPED_TEST(FullSizeTest, DrainsAMillionKeysInOrder) {
  for (const Order& order : kOrders) {
    SCOPED_TRACE(order.name);
    FillAndDrain<TypeParam>(order);
  }
}

}  // namespace
