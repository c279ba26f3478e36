#ifndef HEAPS_CODEGEN_H_
#define HEAPS_CODEGEN_H_

// What the compiler may not decide for the heaps. The two benchmark programs
// differ only in how the heap operations reach the timed loops: as real calls
// in one, expanded in place in the other. Neither that, nor how Merge picks
// the larger root, may be left to the optimiser's heuristics, which change
// with the compiler, its version, the flags and link-time optimisation, so
// all of it is pinned here.
//
// HEAP_OUT_OF_LINE: the function is never inlined and never cloned or
// specialised, so every call site stays a call to the one real function.
// GCC's noipa also stops interprocedural changes that keep a call but alter
// what it calls (constant-propagated or scalar-replaced clones).
//
// HEAP_FORCE_INLINE: the function is expanded at every call site, even where
// the compiler would judge it too large.
//
// HEAP_KEEP_BRANCH(): placed in the arm of an `if`, keeps that `if` a branch.
// Merge compares the two roots' keys and exchanges the heaps when the second
// is larger. Compiled as conditional moves (Clang does so at -O2 and -O3, GCC
// for the class style at -O2), the exchange makes every level of the
// recursion wait for the previous level's load, a cache miss on a large heap,
// before it can even issue its own; as a predicted branch, the next node's
// load starts at once. That overlap decides the DeleteMax phase, so without
// this pin the comparison of the two styles would follow a code-generation
// heuristic that neither style chose. It emits no instruction: an empty
// volatile asm is a side effect that may not be executed speculatively, so
// the compiler can neither hoist the arm into a select nor if-convert it.
// MSVC has no inline asm on x64; _ReadWriteBarrier is its compiler-only
// barrier with the same effect on if-conversion.
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define HEAP_OUT_OF_LINE __declspec(noinline)
#define HEAP_FORCE_INLINE __forceinline
#define HEAP_KEEP_BRANCH() _ReadWriteBarrier()
#elif defined(__clang__)
#define HEAP_OUT_OF_LINE __attribute__((noinline))
#define HEAP_FORCE_INLINE inline __attribute__((always_inline))
#define HEAP_KEEP_BRANCH() __asm__ volatile("")
#elif defined(__GNUC__)
#define HEAP_OUT_OF_LINE __attribute__((noipa))
#define HEAP_FORCE_INLINE inline __attribute__((always_inline))
#define HEAP_KEEP_BRANCH() __asm__ volatile("")
#else
#define HEAP_OUT_OF_LINE
#define HEAP_FORCE_INLINE inline
#define HEAP_KEEP_BRANCH()
#endif

// Where each pin applies. The programs use them as they stand; the study's
// variants (variants/) each lift or move exactly one, to measure what it is
// worth.
//
// HEAP_NODE_OPERATION: nodeheap_bench's Insert and DeleteMax, real calls.
// HEAP_NODE_MERGE: the node style's Merge, its own function, as its callers'.
// HEAP_CLASS_MERGE: LeftistHeap::Merge, left to the compiler, which may
// expand levels of its recursion into the loops.
#if defined(HEAP_VARIANT_INLINE_OPERATIONS)
#define HEAP_NODE_OPERATION HEAP_FORCE_INLINE
#else
#define HEAP_NODE_OPERATION HEAP_OUT_OF_LINE
#endif
#if defined(HEAP_VARIANT_FREE_MERGE)
#define HEAP_NODE_MERGE
#else
#define HEAP_NODE_MERGE HEAP_OUT_OF_LINE
#endif
#if defined(HEAP_VARIANT_MERGE_OUT_OF_LINE)
#define HEAP_CLASS_MERGE HEAP_OUT_OF_LINE
#else
#define HEAP_CLASS_MERGE
#endif
// The exchange left to the compiler (CMake: -DHEAP_BRANCH_PIN=OFF, or a
// variant's own definition).
#if defined(HEAP_FREE_EXCHANGE)
#undef HEAP_KEEP_BRANCH
#define HEAP_KEEP_BRANCH()
#endif

#endif  // HEAPS_CODEGEN_H_
