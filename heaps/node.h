#ifndef HEAPS_NODE_H_
#define HEAPS_NODE_H_

#include <cstdint>

// One node of a leftist max-heap; shared by both heap styles.
//
// Invariants of every heap built from nodes:
// - heap order: no child's key is larger than its parent's;
// - leftist shape: a node with one child holds it in `left`, and where both
//   children exist, left->dist >= right->dist;
// - dist is 0 when `right` is null, else right->dist + 1.
struct Node {
  std::int32_t key;
  Node* left;
  Node* right;
  std::int32_t dist;
};

#endif  // HEAPS_NODE_H_
