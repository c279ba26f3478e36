/*
 * Walks a tree once and turns a broken rule into a gtest failure with a message, so callers can
 * assert on it directly. The visitor collects node addresses in a set, which serves both to spot
 * repeats and to count the nodes. The total can only be compared after the walk, since too few
 * nodes show up no earlier.
 */
#ifndef TESTS_HEAP_INVARIANTS_H_
#define TESTS_HEAP_INVARIANTS_H_

#include <cstddef>
#include <unordered_set>

#include <gtest/gtest.h>

#include "heaps/node.h"
#include "heaps/tree_walk.h"

// Checks every invariant of the leftist heap rooted at `root`: heap order,
// leftist shape, the dist rule, that it holds exactly `expected_size` nodes,
// and that no node is reachable twice (a shared or cyclic subtree).
inline ::testing::AssertionResult IsLeftistHeap(const Node* root, std::size_t expected_size) {
  std::unordered_set<const Node*> seen;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  const auto fail = [&result]() -> ::testing::AssertionResult& {
    result = ::testing::AssertionFailure();
    return result;
  };
  WalkTree(root, [&](const Node* node) {
    if (!seen.insert(node).second) {
      fail() << "node " << node << " is reachable twice";
      return false;
    }
    // The set already holds this node, so an expected size of 0 fails at the first one.
    if (seen.size() > expected_size) {
      fail() << "more than " << expected_size << " nodes";
      return false;
    }
    const Node* left = node->left;
    const Node* right = node->right;
    for (const Node* child : {left, right}) {
      if (child != nullptr && child->key > node->key) {
        fail() << "heap order: child key " << child->key << " above parent key " << node->key;
        return false;
      }
    }
    if (right != nullptr && left == nullptr) {
      fail() << "leftist shape: node with key " << node->key << " has only a right child";
      return false;
    }
    // Reading left->dist relies on the check above having ruled out a null left.
    if (right != nullptr && left->dist < right->dist) {
      fail() << "leftist shape: left dist " << left->dist << " below right dist " << right->dist;
      return false;
    }
    const int want_dist = right == nullptr ? 0 : right->dist + 1;
    if (node->dist != want_dist) {
      fail() << "dist rule: node with key " << node->key << " has dist " << node->dist << ", want "
             << want_dist;
      return false;
    }
    return true;
  });
  // A failure found during the walk keeps its own message instead of being replaced by a wrong
  // count.
  if (result && seen.size() != expected_size) {
    fail() << "holds " << seen.size() << " nodes, want " << expected_size;
  }
  return result;
}

#endif  // TESTS_HEAP_INVARIANTS_H_
