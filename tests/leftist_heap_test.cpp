// What belongs to the class style alone: its value semantics.
#include <vector>

#include <gtest/gtest.h>

#include "heaps/leftist_heap.h"
#include "heaps/release_nodes.h"
#include "heaps/tree_walk.h"
#include "tests/heap_invariants.h"

namespace {

// Every node of a tree with its fields, in a fixed order, to show that an
// operation left a tree exactly as it was.
struct NodeImage {
  const Node* address;
  Node fields;
  bool operator==(const NodeImage& other) const {
    return address == other.address && fields.key == other.fields.key &&
           fields.left == other.fields.left && fields.right == other.fields.right &&
           fields.dist == other.fields.dist;
  }
};

std::vector<NodeImage> Image(const Node* root) {
  std::vector<NodeImage> image;
  WalkTree(root, [&image](const Node* node) {
    image.push_back({node, *node});
    return true;
  });
  return image;
}

class LeftistHeapTest : public ::testing::Test {
 protected:
  ~LeftistHeapTest() override { ReleaseNodes(heap_.root); }
  void Fill(std::initializer_list<int> keys) {
    for (int key : keys) heap_.Insert(key);
  }
  LeftistHeap heap_;
};

TEST_F(LeftistHeapTest, CopiesShareNodesAndDroppingThemTouchesNothing) {
  Fill({8, 3, 5, 1, 9, 2});
  const auto before = Image(heap_.root);
  {
    LeftistHeap copy = heap_;
    EXPECT_EQ(copy.root, heap_.root);
    LeftistHeap assigned;
    assigned = copy;
    EXPECT_EQ(assigned.root, heap_.root);
  }
  EXPECT_EQ(Image(heap_.root), before);
  EXPECT_TRUE(IsLeftistHeap(heap_.root, 6));
}

TEST_F(LeftistHeapTest, MergeLeavesTheCallersObjectsUnchanged) {
  // The first argument's root is smaller, so Merge exchanges its copies.
  LeftistHeap small;
  small.Insert(1);
  small.Insert(2);
  LeftistHeap large;
  large.Insert(10);
  large.Insert(20);
  Node* const small_root = small.root;
  Node* const large_root = large.root;

  heap_ = LeftistHeap::Merge(small, large);

  EXPECT_EQ(small.root, small_root);
  EXPECT_EQ(large.root, large_root);
  EXPECT_EQ(heap_.root, large_root);
  EXPECT_TRUE(IsLeftistHeap(heap_.root, 4));
}

TEST_F(LeftistHeapTest, RemovingARootWithOneChildPromotesThatChild) {
  // Inserting the largest key last puts the whole earlier heap under it as
  // its only (left) child.
  Fill({4, 2, 3, 1});
  const Node* child = heap_.root;
  const auto subtree = Image(child);
  heap_.Insert(100);
  ASSERT_EQ(heap_.root->left, child);
  ASSERT_EQ(heap_.root->right, nullptr);

  heap_.DeleteMax();

  EXPECT_EQ(heap_.root, child);
  EXPECT_EQ(Image(heap_.root), subtree);
}

TEST_F(LeftistHeapTest, DeleteMaxOnEmptyLeavesItEmpty) {
  heap_.DeleteMax();
  EXPECT_EQ(heap_.root, nullptr);
}

}  // namespace
