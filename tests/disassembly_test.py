"""Proves from the built programs that each heap style compiles as intended.

usage: disassembly_test.py OBJDUMP NODEHEAP_PROGRAM CLASSHEAP_PROGRAM [--sanitized]

- nodeheap_bench's main calls Insert and DeleteMax, which stay real functions;
- classheap_bench's main calls neither LeftistHeap::Insert nor
  LeftistHeap::DeleteMax, which are expanded in place, but does call
  LeftistHeap::Merge;
- Merge calls itself in both programs;
- no conditional move in either Merge (every clone) nor in classheap_bench's
  main, where levels of the recursion may be inlined: the exchange of the
  two heaps on their root keys stays a branch. In a sanitized build
  (--sanitized) that part is skipped: AddressSanitizer's own stack
  instrumentation selects with conditional moves.

Exits 77 (reported by CTest as skipped) when objdump cannot be run.
"""

import os
import shutil
import sys
import unittest

from heapbench.programs import machine_code
from heapbench.programs.machine_code import conditional_moves, named

SKIP = 77

ARGS: dict = {}


def disassemble(program, texts=None):
    """(call graph, mnemonics) of `program` (heapbench.programs.machine_code)."""
    return machine_code.disassemble(ARGS["objdump"], program, texts)


def unless_sanitized(test):
    """Skips `test` in a sanitized build, decided when it runs."""
    def checked(self):
        if ARGS.get("sanitized"):
            self.skipTest("sanitizers add conditional moves of their own")
        test(self)
    return checked


class NodeHeapTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.graph, cls.mnemonics = disassemble(ARGS["nodeheap"])

    def test_main_calls_insert_and_delete_max(self):
        self.assertTrue(named(self.graph["main"], "Insert"), sorted(self.graph["main"]))
        self.assertTrue(named(self.graph["main"], "DeleteMax"), sorted(self.graph["main"]))

    def test_insert_and_delete_max_call_merge(self):
        for caller in ("Insert(Node*&, int)", "DeleteMax(Node*&)"):
            with self.subTest(caller):
                self.assertTrue(named(self.graph[caller], "Merge"), sorted(self.graph[caller]))

    def test_merge_is_recursive(self):
        merge = "Merge(Node*, Node*)"
        self.assertIn(merge, self.graph[merge])

    @unless_sanitized
    def test_merge_exchanges_by_a_branch(self):
        merge = "Merge(Node*, Node*)"
        self.assertTrue(self.mnemonics[merge], "no Merge in the program")
        self.assertEqual(conditional_moves(self.mnemonics, merge), [])


class ClassHeapTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.graph, cls.mnemonics = disassemble(ARGS["classheap"])

    def test_main_expands_insert_and_delete_max(self):
        main = self.graph["main"]
        self.assertFalse(named(main, "LeftistHeap::Insert"), sorted(main))
        self.assertFalse(named(main, "LeftistHeap::DeleteMax"), sorted(main))
        # The expansion is there: the allocation and release happen in main.
        # objdump leaves some PLT entries mangled (_Znwm, _ZdlPv).
        self.assertTrue(named(main, "operator new") or {t for t in main if t.startswith("_Znw")},
                        sorted(main))
        self.assertTrue(named(main, "operator delete") or {t for t in main if t.startswith("_Zdl")},
                        sorted(main))

    def test_main_calls_merge(self):
        self.assertTrue(named(self.graph["main"], "LeftistHeap::Merge"), sorted(self.graph["main"]))

    def test_merge_is_recursive(self):
        merges = [f for f in self.graph if f.startswith("LeftistHeap::Merge(")]
        self.assertTrue(merges, "no LeftistHeap::Merge in the program")
        self.assertTrue(any(named(self.graph[f], "LeftistHeap::Merge") for f in merges))

    @unless_sanitized
    def test_merge_and_main_exchange_by_a_branch(self):
        places = [f for f in self.mnemonics if f.startswith("LeftistHeap::Merge(")] + ["main"]
        for function in places:
            with self.subTest(function):
                self.assertTrue(self.mnemonics[function], "no %s in the program" % function)
                self.assertEqual(conditional_moves(self.mnemonics, function), [])


def main():
    sanitized = "--sanitized" in sys.argv[4:]
    del sys.argv[4:]
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    ARGS["sanitized"] = sanitized
    objdump = shutil.which(sys.argv[1]) or (sys.argv[1] if os.access(sys.argv[1], os.X_OK) else None)
    if objdump is None:
        print("SKIPPED: objdump not found: %s" % sys.argv[1])
        sys.exit(SKIP)
    ARGS.update(objdump=objdump, nodeheap=sys.argv[2], classheap=sys.argv[3])
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
