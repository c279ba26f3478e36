// nodeheap_bench and its heap compiled as one translation unit, so that the
// variant's definition (see CMakeLists.txt here) can expand Insert and
// DeleteMax into the loops.
#include "heaps/node_heap.cpp"
#include "programs/nodeheap_bench.cpp"
