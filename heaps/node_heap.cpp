/*
 * Insert and DeleteMax both reduce to Merge, which descends right spines and restores shape and
 * dist as the recursion returns.
 */
#include "heaps/node_heap.h"

#include <utility>

Node* Merge(Node* a, Node* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  if (a->key < b->key) {
    HEAP_KEEP_BRANCH();
    std::swap(a, b);
  }
  a->right = Merge(a->right, b);
  // Both arguments were non-null, so the merged right child is too.
  if (a->left == nullptr || a->left->dist < a->right->dist) std::swap(a->left, a->right);
  a->dist = a->right == nullptr ? 0 : a->right->dist + 1;
  return a;
}

void Insert(Node*& root, int key) {
  Node* node = new Node{key, nullptr, nullptr, 0};
  root = Merge(root, node);
}

int DeleteMax(Node*& root) {
  if (root == nullptr) return 0;
  const int key = root->key;
  Node* merged = Merge(root->left, root->right);
  delete root;
  root = merged;
  return key;
}
