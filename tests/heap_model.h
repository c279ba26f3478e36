#ifndef TESTS_HEAP_MODEL_H_
#define TESTS_HEAP_MODEL_H_

#include <cstddef>
#include <utility>
#include <vector>

// A second, deliberately plain writing of the leftist heap's steps, for tests
// only: nodes live in a vector and are named by the order of their insertion;
// children are indices, kNone for none. Its trees are the ones both heap
// styles must build, node for node.
class HeapModel {
 public:
  static constexpr int kNone = -1;

  struct Node {
    int key;
    int left;
    int right;
    int dist;
  };

  // 1. An empty side gives the other. 2. The larger root goes on top; on
  // equal keys the first argument's. 3. Its right subtree is merged with the
  // other side. 4. The children are exchanged when the left is absent or has
  // the smaller dist. 5. dist is 0 without a right child, else its dist + 1.
  int Merge(int a, int b) {
    if (a == kNone) return b;
    if (b == kNone) return a;
    if (At(a).key < At(b).key) std::swap(a, b);
    At(a).right = Merge(At(a).right, b);
    const int left = At(a).left;
    const int right = At(a).right;
    if (left == kNone || At(left).dist < At(right).dist) std::swap(At(a).left, At(a).right);
    At(a).dist = At(a).right == kNone ? 0 : At(At(a).right).dist + 1;
    return a;
  }

  // The new node is the second argument: the heap's equal keys stay above it.
  void Insert(int key) {
    nodes.push_back({key, kNone, kNone, 0});
    root = Merge(root, static_cast<int>(nodes.size()) - 1);
  }

  // The root's left subtree is the first argument, its right the second.
  int DeleteMax() {
    if (root == kNone) return 0;
    const int key = At(root).key;
    root = Merge(At(root).left, At(root).right);
    return key;
  }

  Node& At(int index) { return nodes[static_cast<std::size_t>(index)]; }
  const Node& At(int index) const { return nodes[static_cast<std::size_t>(index)]; }

  std::vector<Node> nodes;
  int root = kNone;
};

#endif  // TESTS_HEAP_MODEL_H_
