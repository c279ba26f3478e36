#ifndef HEAPS_LEFTIST_HEAP_H_
#define HEAPS_LEFTIST_HEAP_H_

#include <utility>

#include "heaps/codegen.h"
#include "heaps/node.h"

// A leftist max-heap as a small value class over the same nodes as the
// node-pointer heap. The heap owns the nodes reachable from `root`, but the
// object is only a handle: constructing, copying, assigning and destroying it
// never allocate or release a node, and a copy shares the original's nodes.
// A LeftistHeap made from any subtree is itself a valid heap. Not thread-safe.
//
// Insert and DeleteMax are forced inline: this style's benchmark measures the
// loops with both operations expanded in place. Merge is recursive, so it is
// still reached through real calls.
class LeftistHeap {
 public:
  explicit LeftistHeap(Node* top = nullptr) : root(top) {}

  // Returns a heap holding all nodes of `a` and `b`. Works on its own copies,
  // which it may exchange, so the caller's objects never change; only their
  // nodes are rebuilt and must then be reached through the result. On equal
  // root keys, `a`'s root stays on top.
  HEAP_CLASS_MERGE static LeftistHeap Merge(LeftistHeap a, LeftistHeap b) {
    if (a.root == nullptr) return LeftistHeap(b.root);
    if (b.root == nullptr) return LeftistHeap(a.root);
    if (a.root->key < b.root->key) {
      HEAP_KEEP_BRANCH();
      std::swap(a, b);
    }
    a.root->right = Merge(LeftistHeap(a.root->right), b).root;
    if (a.root->left == nullptr || a.root->left->dist < a.root->right->dist) {
      std::swap(a.root->left, a.root->right);
    }
    a.root->dist = a.root->right == nullptr ? 0 : a.root->right->dist + 1;
    return LeftistHeap(a.root);
  }

  // Allocates one node for `key` and merges it in, this heap first so that an
  // equal key already present stays above the new one. Throws std::bad_alloc
  // before the heap is touched when the allocation fails.
  HEAP_FORCE_INLINE void Insert(int key) {
    Node* node = new Node{key, nullptr, nullptr, 0};
    root = Merge(*this, LeftistHeap(node)).root;
  }

  // Removes and releases the root node; on an empty heap does nothing. The
  // children are taken out before the root is released.
  HEAP_FORCE_INLINE void DeleteMax() {
    if (root == nullptr) return;
    const LeftistHeap left(root->left);
    const LeftistHeap right(root->right);
    delete root;
    root = Merge(left, right).root;
  }

  Node* root;
};

#endif  // HEAPS_LEFTIST_HEAP_H_
