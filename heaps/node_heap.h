#ifndef HEAPS_NODE_HEAP_H_
#define HEAPS_NODE_HEAP_H_

#include "heaps/codegen.h"
#include "heaps/node.h"

// A leftist max-heap as free functions over node pointers. A heap is a pointer
// to its root node, null when empty, and owns every node reachable from it.
// Not thread-safe.
//
// All three functions stay out of line: this style's benchmark measures the
// cost of one real call per operation, against the class style whose
// operations are expanded in the loop. Putting them in their own translation
// unit is not enough, because link-time optimisation would inline them again.

// Returns the root of one heap holding all nodes of `a` and `b` (either may be
// null). Destructive: both inputs are rebuilt into the result. Allocates and
// releases nothing. On equal root keys, `a`'s root stays on top. Recursive; the
// depth is bounded by the two inputs' right spines, logarithmic in their size.
HEAP_NODE_MERGE Node* Merge(Node* a, Node* b);

// Allocates one node for `key` and merges it into `root`, the existing heap
// first so that an equal key already present stays above the new one. Throws
// std::bad_alloc, with the heap unchanged, when the allocation fails.
HEAP_NODE_OPERATION void Insert(Node*& root, int key);

// Removes the root node, releases it and returns its key. On an empty heap it
// returns 0 and changes nothing, so 0 alone does not tell an empty heap from a
// key of 0.
HEAP_NODE_OPERATION int DeleteMax(Node*& root);

#endif  // HEAPS_NODE_HEAP_H_
