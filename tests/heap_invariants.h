#ifndef TESTS_HEAP_INVARIANTS_H_
#define TESTS_HEAP_INVARIANTS_H_

#include <cstddef>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "heaps/node.h"

// Checks every invariant of the leftist heap rooted at `root`: heap order,
// leftist shape, the dist rule, that it holds exactly `expected_size` nodes,
// and that no node is reachable twice (a shared or cyclic subtree). Iterative,
// because ascending keys build a left chain as long as the heap.
inline ::testing::AssertionResult IsLeftistHeap(const Node* root, std::size_t expected_size) {
  std::vector<const Node*> pending;
  std::unordered_set<const Node*> seen;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (!seen.insert(node).second) {
      return ::testing::AssertionFailure() << "node " << node << " is reachable twice";
    }
    if (seen.size() > expected_size) {
      return ::testing::AssertionFailure() << "more than " << expected_size << " nodes";
    }
    const Node* left = node->left;
    const Node* right = node->right;
    for (const Node* child : {left, right}) {
      if (child != nullptr && child->key > node->key) {
        return ::testing::AssertionFailure()
               << "heap order: child key " << child->key << " above parent key " << node->key;
      }
    }
    if (right != nullptr && left == nullptr) {
      return ::testing::AssertionFailure()
             << "leftist shape: node with key " << node->key << " has only a right child";
    }
    if (right != nullptr && left->dist < right->dist) {
      return ::testing::AssertionFailure()
             << "leftist shape: left dist " << left->dist << " below right dist " << right->dist;
    }
    const int want_dist = right == nullptr ? 0 : right->dist + 1;
    if (node->dist != want_dist) {
      return ::testing::AssertionFailure() << "dist rule: node with key " << node->key
                                           << " has dist " << node->dist << ", want " << want_dist;
    }
    if (left != nullptr) pending.push_back(left);
    if (right != nullptr) pending.push_back(right);
  }
  if (seen.size() != expected_size) {
    return ::testing::AssertionFailure()
           << "holds " << seen.size() << " nodes, want " << expected_size;
  }
  return ::testing::AssertionSuccess();
}

#endif  // TESTS_HEAP_INVARIANTS_H_
