#ifndef HEAPS_STYLE_ADAPTERS_H_
#define HEAPS_STYLE_ADAPTERS_H_

#include "heaps/leftist_heap.h"
#include "heaps/node_heap.h"
#include "heaps/release_nodes.h"

// One interface over both heap styles, for everything that drives them
// generically (the tests, the fuzz target, the scaling benchmark); the two
// benchmark programs use the styles directly. Each adapter owns its heap and
// releases what is left of it.
//
//   kName             the style's display name
//   Insert(key)       the style's Insert
//   DeleteMax()       the style's DeleteMax, returning the key it removed
//                     (0 on an empty heap)
//   MergeFrom(other)  takes every node of `other`, leaving it empty
//   root(), Adopt(r)  the root node, and a tree to own instead
//   Merge(a, b)       the style's Merge on two trees, returning the root

class NodeStyle {
 public:
  static constexpr const char* kName = "leftist-node";

  NodeStyle() = default;
  NodeStyle(const NodeStyle&) = delete;
  NodeStyle& operator=(const NodeStyle&) = delete;
  ~NodeStyle() { ReleaseNodes(root_); }

  static Node* Merge(Node* a, Node* b) { return ::Merge(a, b); }
  void Insert(int key) { ::Insert(root_, key); }
  int DeleteMax() { return ::DeleteMax(root_); }
  void MergeFrom(NodeStyle& other) {
    root_ = Merge(root_, other.root_);
    other.root_ = nullptr;
  }
  Node* root() const { return root_; }
  void Adopt(Node* root) { root_ = root; }

 private:
  Node* root_ = nullptr;
};

class ClassStyle {
 public:
  static constexpr const char* kName = "leftist-class";

  ClassStyle() = default;
  ClassStyle(const ClassStyle&) = delete;
  ClassStyle& operator=(const ClassStyle&) = delete;
  ~ClassStyle() { ReleaseNodes(heap_.root); }

  static Node* Merge(Node* a, Node* b) {
    return LeftistHeap::Merge(LeftistHeap(a), LeftistHeap(b)).root;
  }
  void Insert(int key) { heap_.Insert(key); }
  // LeftistHeap::DeleteMax returns nothing; the key is read before removal.
  int DeleteMax() {
    const int key = heap_.root == nullptr ? 0 : heap_.root->key;
    heap_.DeleteMax();
    return key;
  }
  void MergeFrom(ClassStyle& other) {
    heap_ = LeftistHeap::Merge(heap_, other.heap_);
    other.heap_.root = nullptr;
  }
  Node* root() const { return heap_.root; }
  void Adopt(Node* root) { heap_.root = root; }

 private:
  LeftistHeap heap_;
};

#endif  // HEAPS_STYLE_ADAPTERS_H_
