// Both heap styles build exactly the trees of the plain model, node for node,
// after every operation: the same node (by the order of its insertion) in the
// same place, with the same key and dist. The invariants alone admit other
// valid trees; these are the trees of the algorithm itself, so a different
// tie rule or merge order fails here even where every key still comes out in
// order.
#include <cstddef>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "heaps/tree_walk.h"
#include "tests/heap_adapters.h"
#include "tests/heap_model.h"

namespace {

// A sequence of operations: a key to insert, or kDelete.
constexpr int kDelete = -1'000'000'007;
struct Sequence {
  const char* name;
  std::vector<int> ops;
};

std::vector<int> Inserts(std::vector<int> keys) { return keys; }

std::vector<int> Then(std::vector<int> ops, std::size_t deletes) {
  ops.insert(ops.end(), deletes, kDelete);
  return ops;
}

std::vector<int> Range(int first, int last, int step) {
  std::vector<int> keys;
  for (int key = first; key != last + step; key += step) keys.push_back(key);
  return keys;
}

// `count` operations, inserts with probability `insert_share`, keys drawn
// from [0, distinct).
std::vector<int> Mixed(unsigned seed, std::size_t count, double insert_share, int distinct) {
  std::mt19937 generator(seed);
  std::bernoulli_distribution insert(insert_share);
  std::uniform_int_distribution<int> key(0, distinct - 1);
  std::vector<int> ops;
  for (std::size_t i = 0; i < count; ++i)
    ops.push_back(insert(generator) ? key(generator) : kDelete);
  return ops;
}

std::vector<Sequence> Sequences() {
  return {
      {"three distinct keys, then drained", Then(Mixed(1, 300, 1.0, 3), 300)},
      {"all equal, then drained", Then(std::vector<int>(200, 7), 201)},
      {"ascending, then drained", Then(Range(1, 200, 1), 200)},
      {"descending, then drained", Then(Range(200, 1, -1), 200)},
      {"interleaved, few distinct keys", Mixed(2, 800, 0.6, 4)},
      {"interleaved, two keys, mostly removals", Mixed(3, 600, 0.5, 2)},
      {"interleaved, wide keys", Then(Mixed(4, 500, 0.7, 1'000'000), 400)},
      {"5, 5, 3", Then(Inserts({5, 5, 3}), 4)},
  };
}

template <typename Style>
class ExactTreeTest : public ::testing::Test {};

TYPED_TEST_SUITE(ExactTreeTest, HeapStyles, HeapStyleNames);

// Names every node of the style's tree by the order of its insertion: the one
// node not yet named after an Insert is the new one.
class NodeNames {
 public:
  ::testing::AssertionResult NameNew(const Node* root) {
    const Node* fresh = nullptr;
    std::size_t unnamed = 0;
    WalkTree(root, [&](const Node* node) {
      if (names_.count(node) == 0) {
        fresh = node;
        ++unnamed;
      }
      return true;
    });
    if (unnamed != 1) {
      return ::testing::AssertionFailure() << unnamed << " new nodes after one Insert";
    }
    names_.emplace(fresh, inserted_++);
    return ::testing::AssertionSuccess();
  }
  int Of(const Node* node) const { return names_.at(node); }
  // A released node's address may come back from the next allocation.
  void Forget(const Node* node) { names_.erase(node); }

 private:
  std::unordered_map<const Node*, int> names_;
  int inserted_ = 0;
};

// Walks both trees in step and reports the first place where they differ.
::testing::AssertionResult SameTree(const Node* root, const NodeNames& names,
                                    const HeapModel& model) {
  std::vector<std::pair<const Node*, int>> pending{{root, model.root}};
  while (!pending.empty()) {
    const auto [node, index] = pending.back();
    pending.pop_back();
    if ((node == nullptr) != (index == HeapModel::kNone)) {
      return ::testing::AssertionFailure()
             << (node == nullptr
                     ? "no node where the model has node " + std::to_string(index)
                     : "node " + std::to_string(names.Of(node)) + " where the model has none");
    }
    if (node == nullptr) continue;
    const HeapModel::Node& want = model.At(index);
    const int name = names.Of(node);
    if (name != index || node->key != want.key || node->dist != want.dist) {
      return ::testing::AssertionFailure() << "node " << name << " (key " << node->key << ", dist "
                                           << node->dist << ") where the model has node " << index
                                           << " (key " << want.key << ", dist " << want.dist << ")";
    }
    pending.emplace_back(node->right, want.right);
    pending.emplace_back(node->left, want.left);
  }
  return ::testing::AssertionSuccess();
}

TYPED_TEST(ExactTreeTest, EveryOperationBuildsTheModelsTree) {
  for (const Sequence& sequence : Sequences()) {
    SCOPED_TRACE(sequence.name);
    TypeParam heap;
    HeapModel model;
    NodeNames names;
    for (std::size_t i = 0; i < sequence.ops.size(); ++i) {
      const int op = sequence.ops[i];
      if (op == kDelete) {
        const Node* removed = heap.root();
        ASSERT_EQ(heap.DeleteMax(), model.DeleteMax()) << "operation " << i;
        names.Forget(removed);
      } else {
        heap.Insert(op);
        model.Insert(op);
        ASSERT_TRUE(names.NameNew(heap.root())) << "operation " << i;
      }
      ASSERT_TRUE(SameTree(heap.root(), names, model)) << "after operation " << i;
    }
  }
}

}  // namespace
