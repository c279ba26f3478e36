#ifndef HEAPS_RELEASE_NODES_H_
#define HEAPS_RELEASE_NODES_H_

#include "heaps/node.h"
#include "heaps/tree_walk.h"

// Releases every node of a tree at once, in time linear in its size. For
// owners that discard a whole heap (tests, benchmarks); the benchmark programs
// themselves release their nodes one DeleteMax at a time.
inline void ReleaseNodes(Node* root) {
  WalkTree(root, [](Node* node) {
    delete node;
    return true;
  });
}

#endif  // HEAPS_RELEASE_NODES_H_
