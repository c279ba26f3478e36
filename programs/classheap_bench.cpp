// Times 1,000,000 insertions of rand() keys into the LeftistHeap class, then
// 1,000,000 removals of the maximum, and prints one line per phase; exits
// non-zero when a line could not be written.
#include <cstdlib>

#include "harness/benchmark.h"
#include "heaps/leftist_heap.h"

int main() {
  LeftistHeap heap;

  startTime = NowSeconds();
  for (int i = 999'999; i >= 0; --i) {
    heap.Insert(std::rand());
  }
  endTime = NowSeconds();
  Report("Insert: ");

  startTime = NowSeconds();
  for (int i = 999'999; i >= 0; --i) {
    heap.DeleteMax();
  }
  endTime = NowSeconds();
  Report("DeleteMax: ");

  return ExitStatus();
}
