// Times 1,000,000 insertions of rand() keys into a node-pointer leftist heap,
// then 1,000,000 removals of the maximum, and prints one line per phase;
// exits non-zero when a line could not be written.
#include <cstdlib>

#include "harness/benchmark.h"
#include "heaps/node_heap.h"

int main() {
  Node* root = nullptr;

  startTime = NowSeconds();
  for (int i = 999'999; i >= 0; --i) {
    Insert(root, std::rand());
  }
  endTime = NowSeconds();
  Report("Insert: ");

  startTime = NowSeconds();
  for (int i = 999'999; i >= 0; --i) {
    DeleteMax(root);
  }
  endTime = NowSeconds();
  Report("DeleteMax: ");

  return ExitStatus();
}
