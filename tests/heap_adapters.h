#ifndef TESTS_HEAP_ADAPTERS_H_
#define TESTS_HEAP_ADAPTERS_H_

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "heaps/leftist_heap.h"
#include "heaps/node_heap.h"
#include "heaps/release_nodes.h"

// One interface over both heap styles, so that a single typed suite tests
// both. Each adapter owns its heap and releases what is left of it.

class NodeHeapAdapter {
 public:
  NodeHeapAdapter() = default;
  NodeHeapAdapter(const NodeHeapAdapter&) = delete;
  NodeHeapAdapter& operator=(const NodeHeapAdapter&) = delete;
  ~NodeHeapAdapter() { ReleaseNodes(root_); }

  static Node* Merge(Node* a, Node* b) { return ::Merge(a, b); }
  void Insert(int key) { ::Insert(root_, key); }
  int DeleteMax() { return ::DeleteMax(root_); }
  Node* root() const { return root_; }
  void Adopt(Node* root) { root_ = root; }

 private:
  Node* root_ = nullptr;
};

class ClassHeapAdapter {
 public:
  ClassHeapAdapter() = default;
  ClassHeapAdapter(const ClassHeapAdapter&) = delete;
  ClassHeapAdapter& operator=(const ClassHeapAdapter&) = delete;
  ~ClassHeapAdapter() { ReleaseNodes(heap_.root); }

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
  Node* root() const { return heap_.root; }
  void Adopt(Node* root) { heap_.root = root; }

 private:
  LeftistHeap heap_;
};

// The two styles, for typed suites.
using HeapStyles = ::testing::Types<NodeHeapAdapter, ClassHeapAdapter>;
class HeapStyleNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, NodeHeapAdapter> ? "NodeHeap" : "ClassHeap";
  }
};

#endif  // TESTS_HEAP_ADAPTERS_H_
