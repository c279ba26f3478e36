#ifndef HEAPS_RELEASE_NODES_H_
#define HEAPS_RELEASE_NODES_H_

#include <vector>

#include "heaps/node.h"

// Releases every node of a tree at once, in time linear in its size and
// without recursion: ascending keys build a left chain as long as the heap,
// which a recursive walk would follow to a stack overflow. For owners that
// discard a whole heap (tests, benchmarks); the benchmark programs themselves
// release their nodes one DeleteMax at a time.
inline void ReleaseNodes(Node* root) {
  std::vector<Node*> pending;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    if (node->left != nullptr) pending.push_back(node->left);
    if (node->right != nullptr) pending.push_back(node->right);
    delete node;
  }
}

#endif  // HEAPS_RELEASE_NODES_H_
