// Behaviour common to both heap styles, run as one typed suite over both.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heaps/release_nodes.h"
#include "tests/heap_adapters.h"
#include "tests/heap_invariants.h"

namespace {

// The fixture holds nothing: the parameter only selects the style, and each test builds its own
// heaps from TypeParam.
template <typename Adapter>
class HeapTest : public ::testing::Test {};

TYPED_TEST_SUITE(HeapTest, HeapStyles, HeapStyleNames);

// One step of a scripted case: insert `key`, or remove the maximum and expect
// `key` back.
struct Step {
  enum { kInsert, kDeleteMax } op;
  int key;
};
Step Ins(int key) { return {Step::kInsert, key}; }
// For a removal from an empty heap the expected key is 0, the same answer a stored 0 gives.
Step Del(int expected) { return {Step::kDeleteMax, expected}; }

struct ScriptCase {
  const char* name;
  std::vector<Step> steps;
};

// Each script starts on a new heap. In "interleaved" the keys 2, 7, 4 and 1 have all left before
// the last step, so its 0 comes from an empty heap.
const ScriptCase kScripts[] = {
    {"keys leave in non-increasing order",
     {Ins(3), Ins(1), Ins(4), Ins(1), Ins(5), Ins(9), Ins(2), Ins(6), Del(9), Del(6), Del(5),
      Del(4), Del(3), Del(2), Del(1), Del(1)}},
    {"equal keys", {Ins(5), Ins(5), Ins(3), Del(5), Del(5), Del(3)}},
    {"negative keys order below zero",
     {Ins(-1), Ins(0), Ins(INT_MIN), Ins(INT_MAX), Ins(-5), Del(INT_MAX), Del(0), Del(-1), Del(-5),
      Del(INT_MIN)}},
    {"empty heap yields 0", {Del(0), Del(0)}},
    {"a key of 0 also yields 0", {Ins(0), Del(0), Del(0)}},
    {"interleaved", {Ins(2), Del(2), Ins(7), Ins(1), Del(7), Ins(4), Del(4), Del(1), Del(0)}},
};

TYPED_TEST(HeapTest, ScriptedCases) {
  for (const ScriptCase& script : kScripts) {
    SCOPED_TRACE(script.name);
    TypeParam heap;
    // Counted apart from the heap, so that a lost or duplicated node shows up as a size mismatch
    // after the step that caused it.
    std::size_t size = 0;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = script.steps[i];
      if (step.op == Step::kInsert) {
        heap.Insert(step.key);
        ++size;
      } else {
        EXPECT_EQ(heap.DeleteMax(), step.key);
        // Scripts may remove from an empty heap; without the guard the unsigned size would wrap
        // round to a huge value.
        if (size > 0) --size;
      }
      ASSERT_TRUE(IsLeftistHeap(heap.root(), size));
      if (size == 0) {
        EXPECT_EQ(heap.root(), nullptr);
      }
    }
  }
}

TYPED_TEST(HeapTest, InsertIntoEmptyMakesALoneRoot) {
  TypeParam heap;
  heap.Insert(42);
  const Node* root = heap.root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->key, 42);
  EXPECT_EQ(root->dist, 0);
  EXPECT_EQ(root->left, nullptr);
  EXPECT_EQ(root->right, nullptr);
}

// Keys cannot tell two equal nodes apart, so the test compares addresses. The second 5 goes below
// the first and ends as its left child, because a lone child may not stand on the right. Removing
// the first must then bring up that same node, not a copy.
TYPED_TEST(HeapTest, EqualKeyAlreadyAtTheRootStaysOnTop) {
  TypeParam heap;
  heap.Insert(5);
  const Node* first = heap.root();
  heap.Insert(5);
  EXPECT_EQ(heap.root(), first);
  const Node* second = heap.root()->left;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(heap.DeleteMax(), 5);
  EXPECT_EQ(heap.root(), second);
}

// A lone node with dist 0 is already a valid heap, so it can go straight into Merge. No adapter
// holds it: the test must release the tree it ends up in.
Node* NewNode(int key) { return new Node{key, nullptr, nullptr, 0}; }

TYPED_TEST(HeapTest, MergeWithNullSides) {
  EXPECT_EQ(TypeParam::Merge(nullptr, nullptr), nullptr);

  // Merging 4 with 2 puts 2 on the left; 3 then stays on the right, as both children have dist 0.
  // The root thus has two children and dist 1, so a change to any of its links or its dist would
  // show in the snapshot.
  Node* a = TypeParam::Merge(TypeParam::Merge(NewNode(4), NewNode(2)), NewNode(3));
  const Node snapshot = *a;
  EXPECT_EQ(TypeParam::Merge(a, nullptr), a);
  EXPECT_EQ(TypeParam::Merge(nullptr, a), a);
  EXPECT_EQ(a->left, snapshot.left);
  EXPECT_EQ(a->right, snapshot.right);
  EXPECT_EQ(a->dist, snapshot.dist);
  EXPECT_TRUE(IsLeftistHeap(a, 3));
  ReleaseNodes(a);
}

// Merging two roots: which one ends on top, by identity.
struct MergeCase {
  const char* name;
  int first_key;
  int second_key;
  // True whenever first_key is at least second_key, so ties count for the first argument.
  bool first_on_top;
};
const MergeCase kMergeCases[] = {
    {"larger first", 9, 1, true},
    {"larger second", 1, 9, false},
    {"equal keys keep the first", 5, 5, true},
    {"equal negative keys keep the first", -7, -7, true},
};

TYPED_TEST(HeapTest, MergeKeepsTheLargerRootAndTheFirstOnTies) {
  for (const MergeCase& c : kMergeCases) {
    SCOPED_TRACE(c.name);
    // Each side a small heap of its own, so that whole subtrees move.
    Node* first = TypeParam::Merge(NewNode(c.first_key), NewNode(INT_MIN));
    // INT_MIN is never larger than the other key, so the node made from the case's key stays the
    // root and `second` points to it.
    Node* second = TypeParam::Merge(NewNode(c.second_key), NewNode(INT_MIN));
    Node* merged = TypeParam::Merge(first, second);
    // Compares pointers, since in the tie cases both roots carry the same key. With 5 and 5 a key
    // check would pass whichever root won.
    EXPECT_EQ(merged, c.first_on_top ? first : second);
    EXPECT_TRUE(IsLeftistHeap(merged, 4));
    ReleaseNodes(merged);
  }
}

// Key sequences that stress different shapes.
struct Sequence {
  const char* name;
  // Receives the step's index and the test's generator; a sequence uses whichever it needs and
  // ignores the other.
  std::function<int(std::size_t, std::mt19937&)> key;
};
// The ascending and descending keys are shifted by 500 so that a long run crosses zero: 1500
// ascending steps give -500 to 999.
const Sequence kSequences[] = {
    {"random", [](std::size_t, std::mt19937& g) { return static_cast<int>(g()); }},
    // The range of rand() on runtimes where RAND_MAX is 32767: many equal keys.
    {"15-bit random", [](std::size_t, std::mt19937& g) { return static_cast<int>(g() % 32768); }},
    {"ascending", [](std::size_t i, std::mt19937&) { return static_cast<int>(i) - 500; }},
    {"descending", [](std::size_t i, std::mt19937&) { return 500 - static_cast<int>(i); }},
    {"all equal", [](std::size_t, std::mt19937&) { return 7; }},
};

using Reference = std::priority_queue<int>;

// Applies the insert to both sides before comparing, so reference.size() is the size the heap
// should now have. An ASSERT failure returns only from this helper, which is why callers wrap it
// in ASSERT_NO_FATAL_FAILURE to stop the test as well.
template <typename Heap>
void InsertChecked(Heap& heap, Reference& reference, int key) {
  heap.Insert(key);
  reference.push(key);
  ASSERT_TRUE(IsLeftistHeap(heap.root(), reference.size()));
  ASSERT_EQ(heap.root()->key, reference.top());
}

template <typename Heap>
void DeleteMaxChecked(Heap& heap, Reference& reference) {
  // The wanted key is taken before the pop, and an empty reference is never asked for its top,
  // which would be undefined. An empty heap has to answer 0.
  const int want = reference.empty() ? 0 : reference.top();
  if (!reference.empty()) reference.pop();
  ASSERT_EQ(heap.DeleteMax(), want);
  ASSERT_TRUE(IsLeftistHeap(heap.root(), reference.size()));
  if (!reference.empty()) {
    ASSERT_EQ(heap.root()->key, reference.top());
  }
}

TYPED_TEST(HeapTest, FillThenDrainMatchesReference) {
  constexpr std::size_t kCount = 1500;
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.name);
    // Seeded afresh with a constant for each sequence, so both styles get the same keys and a
    // failure can be repeated.
    std::mt19937 generator(12345);
    TypeParam heap;
    Reference reference;
    for (std::size_t i = 0; i < kCount; ++i) {
      ASSERT_NO_FATAL_FAILURE(InsertChecked(heap, reference, sequence.key(i, generator)));
    }
    while (!reference.empty()) ASSERT_NO_FATAL_FAILURE(DeleteMaxChecked(heap, reference));
    EXPECT_EQ(heap.root(), nullptr);
  }
}

// Removals can also meet an empty heap, where DeleteMaxChecked expects 0. The index passed to the
// sequence advances on removals too, so ascending keys skip values but still rise.
TYPED_TEST(HeapTest, InterleavedOperationsMatchReference) {
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.name);
    std::mt19937 generator(777);
    TypeParam heap;
    Reference reference;
    for (std::size_t i = 0; i < 3000; ++i) {
      // Inserts twice as often as it removes, so the heap grows and shrinks.
      if (generator() % 3 != 0) {
        ASSERT_NO_FATAL_FAILURE(InsertChecked(heap, reference, sequence.key(i, generator)));
      } else {
        ASSERT_NO_FATAL_FAILURE(DeleteMaxChecked(heap, reference));
      }
    }
  }
}

TYPED_TEST(HeapTest, MergingTwoHeapsMatchesReference) {
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.name);
    std::mt19937 generator(99);
    TypeParam a;
    TypeParam b;
    Reference reference_a;
    Reference reference_b;
    Reference reference;
    for (std::size_t i = 0; i < 400; ++i) {
      const int key = sequence.key(i, generator);
      // Splits 400 keys unevenly, 134 into a and 266 into b, while `reference` collects them all
      // as the expected content of the merged heap.
      if (i % 3 == 0) {
        ASSERT_NO_FATAL_FAILURE(InsertChecked(a, reference_a, key));
      } else {
        ASSERT_NO_FATAL_FAILURE(InsertChecked(b, reference_b, key));
      }
      reference.push(key);
    }
    TypeParam merged;
    // The nodes of a and b now form one tree, which merged takes over. The other two are given
    // null before the drain starts, so that they do not keep roots whose nodes merged is about to
    // remove.
    merged.Adopt(TypeParam::Merge(a.root(), b.root()));
    a.Adopt(nullptr);
    b.Adopt(nullptr);
    ASSERT_TRUE(IsLeftistHeap(merged.root(), reference.size()));
    while (!reference.empty()) ASSERT_NO_FATAL_FAILURE(DeleteMaxChecked(merged, reference));
  }
}

}  // namespace
