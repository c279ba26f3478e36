// Allocation behaviour of both heap styles, observed through a replacement of
// the global operator new and delete that counts calls and can be told to fail.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "tests/heap_adapters.h"
#include "tests/heap_invariants.h"

namespace {
// Program-wide totals that include the test framework's own calls, so the tests compare
// differences.
std::size_t allocations = 0;
std::size_t releases = 0;
bool fail_allocations = false;
}  // namespace

void* operator new(std::size_t size) {
  // Throws before counting, so a refused request does not show up as an allocation.
  if (fail_allocations) throw std::bad_alloc();
  ++allocations;
  // malloc(0) may return null, which would look like exhaustion, so an empty request asks for one
  // byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  ++releases;
  std::free(p);
}
// Forwards to the unsized form, so a release counts once whichever form the compiler picks.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// Counts what happens between its construction and a call of Allocated() or
// Released().
class AllocationCounter {
 public:
  AllocationCounter() : allocations_(allocations), releases_(releases) {}
  std::size_t Allocated() const { return allocations - allocations_; }
  std::size_t Released() const { return releases - releases_; }

 private:
  std::size_t allocations_;
  std::size_t releases_;
};

template <typename Adapter>
class AllocationTest : public ::testing::Test {
 protected:
  // Runs even when a test stops early, so a flag left set cannot make later allocations throw.
  void TearDown() override { fail_allocations = false; }
};

TYPED_TEST_SUITE(AllocationTest, HeapStyles, HeapStyleNames);

TYPED_TEST(AllocationTest, InsertAllocatesOneNodeAndDeleteMaxReleasesOne) {
  TypeParam heap;
  for (int key : {5, 1, 9, 3, 7, 7, 2}) {
    const AllocationCounter counter;
    heap.Insert(key);
    EXPECT_EQ(counter.Allocated(), 1u);
    EXPECT_EQ(counter.Released(), 0u);
  }
  while (heap.root() != nullptr) {
    // A new snapshot for each removal ties the one release to that call rather than to the whole
    // drain.
    const AllocationCounter counter;
    heap.DeleteMax();
    EXPECT_EQ(counter.Allocated(), 0u);
    EXPECT_EQ(counter.Released(), 1u);
  }
}

TYPED_TEST(AllocationTest, DeleteMaxOnEmptyReleasesNothing) {
  TypeParam heap;
  const AllocationCounter counter;
  EXPECT_EQ(heap.DeleteMax(), 0);
  EXPECT_EQ(counter.Allocated(), 0u);
  EXPECT_EQ(counter.Released(), 0u);
}

TYPED_TEST(AllocationTest, MergeNeitherAllocatesNorReleases) {
  TypeParam a;
  TypeParam b;
  for (int key : {4, 8, 1}) a.Insert(key);
  for (int key : {6, 2, 9}) b.Insert(key);
  const AllocationCounter counter;
  // Built inside the counted span, so an adapter that allocated on construction would fail the
  // test as well.
  TypeParam merged;
  merged.Adopt(TypeParam::Merge(a.root(), b.root()));
  // Both sources must let go of their trees: the nodes now belong to merged, and the adapters'
  // destructors would release them a second time.
  a.Adopt(nullptr);
  b.Adopt(nullptr);
  EXPECT_EQ(counter.Allocated(), 0u);
  EXPECT_EQ(counter.Released(), 0u);
  EXPECT_TRUE(IsLeftistHeap(merged.root(), 6));
}

TYPED_TEST(AllocationTest, FailedInsertThrowsAndLeavesTheHeapUnchanged) {
  TypeParam heap;
  for (int key : {3, 1, 2}) heap.Insert(key);
  const Node* root = heap.root();
  fail_allocations = true;
  EXPECT_THROW(heap.Insert(10), std::bad_alloc);
  // Cleared before the checks, which may need memory themselves.
  fail_allocations = false;
  // The node is requested before Merge runs, so the throw leaves the same root on top of the same
  // three keys.
  EXPECT_EQ(heap.root(), root);
  EXPECT_TRUE(IsLeftistHeap(heap.root(), 3));
}

TEST(LeftistHeapAllocationTest, CopyingAssigningAndDestroyingTouchNoNode) {
  ClassStyle owner;
  for (int key : {4, 8, 1}) owner.Insert(key);
  const AllocationCounter counter;
  {
    // The inner block ends the lifetime of all three handles before the counts are read; owner
    // still holds the nodes and releases them afterwards.
    LeftistHeap heap(owner.root());
    LeftistHeap copy = heap;
    LeftistHeap assigned;
    assigned = copy;
  }
  EXPECT_EQ(counter.Allocated(), 0u);
  EXPECT_EQ(counter.Released(), 0u);
}

}  // namespace
