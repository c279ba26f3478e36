#ifndef HEAPS_INLINING_H_
#define HEAPS_INLINING_H_

// The two benchmark programs differ only in how the heap operations reach the
// timed loops: as real calls in one, expanded in place in the other. Neither
// may be left to the optimiser's heuristics, which change with the compiler,
// its version, the flags and link-time optimisation, so both are pinned here.
//
// HEAP_OUT_OF_LINE: the function is never inlined and never cloned or
// specialised, so every call site stays a call to the one real function.
// GCC's noipa also stops interprocedural changes that keep a call but alter
// what it calls (constant-propagated or scalar-replaced clones).
//
// HEAP_FORCE_INLINE: the function is expanded at every call site, even where
// the compiler would judge it too large.
#if defined(_MSC_VER) && !defined(__clang__)
#define HEAP_OUT_OF_LINE __declspec(noinline)
#define HEAP_FORCE_INLINE __forceinline
#elif defined(__clang__)
#define HEAP_OUT_OF_LINE __attribute__((noinline))
#define HEAP_FORCE_INLINE inline __attribute__((always_inline))
#elif defined(__GNUC__)
#define HEAP_OUT_OF_LINE __attribute__((noipa))
#define HEAP_FORCE_INLINE inline __attribute__((always_inline))
#else
#define HEAP_OUT_OF_LINE
#define HEAP_FORCE_INLINE inline
#endif

#endif  // HEAPS_INLINING_H_
