#ifndef HEAPS_TREE_WALK_H_
#define HEAPS_TREE_WALK_H_

#include <vector>

#include "heaps/node.h"

// Visits every node of the tree at `root` once, each before its children and
// a left subtree before the right one, without recursion: ascending keys build
// a left chain as long as the heap, which a recursive walk would follow to a
// stack overflow.
//
// `visit(node)` returns whether to go on. It is called once the node's
// children have been read, so it may release the node. Returns false when a
// visit stopped the walk. `NodePtr` is `Node*` or `const Node*`.
template <typename NodePtr, typename Visit>
bool WalkTree(NodePtr root, Visit visit) {
  std::vector<NodePtr> pending;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    NodePtr node = pending.back();
    pending.pop_back();
    NodePtr left = node->left;
    NodePtr right = node->right;
    if (!visit(node)) return false;
    if (right != nullptr) pending.push_back(right);
    if (left != nullptr) pending.push_back(left);
  }
  return true;
}

#endif  // HEAPS_TREE_WALK_H_
