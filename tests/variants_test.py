"""The study's variants: each is the same heap as the program it comes from,
and differs from its neighbour in the study's ladder in the one property it
names, as its binary shows.

usage: variants_test.py OBJDUMP BUILD_DIR TRACE_LIBRARY|-

BUILD_DIR holds programs/ and variants/. The same heap: every program and
variant, run with the trace library preloaded, releases the same nodes in the
same order (one fingerprint of the order, equal keys included), which only
the same trees give; "-" for the library leaves that part out (a build
without the tests). Exits 77 (skipped) when objdump cannot be run.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import disassembly_test as disassembly

SKIP = 77
ARGS: dict = {}
NODE_MERGE = "Merge(Node*, Node*)"
CLASS_MERGE = "LeftistHeap::Merge(LeftistHeap, LeftistHeap)"
PROGRAMS = ["programs/nodeheap_bench", "programs/classheap_bench"]
VARIANTS = ["variants/nodeheap_inline_ops", "variants/nodeheap_free_merge",
            "variants/nodeheap_free_exchange", "variants/classheap_merge_out_of_line",
            "variants/classheap_free_exchange"]


class Binary:
    def __init__(self, relative):
        self.path = os.path.join(ARGS["build"], relative)
        self.texts = {}
        self.graph, self.mnemonics = disassembly.disassemble(self.path, self.texts)

    def calls(self, caller, callee):
        """How many call instructions of `caller` land on `callee`."""
        return sum(1 for text in self.texts.get(caller, [])
                   if text.startswith("call") and "<%s>" % callee in text)


def binary(relative, cache={}):
    if relative not in cache:
        cache[relative] = Binary(relative)
    return cache[relative]


class OnePropertyTest(unittest.TestCase):
    def test_inline_ops_expands_insert_and_delete_max_and_keeps_merge(self):
        program, variant = binary(PROGRAMS[0]), binary(VARIANTS[0])
        self.assertTrue(disassembly.named(program.graph["main"], "Insert"))
        self.assertFalse(disassembly.named(variant.graph["main"], "Insert"))
        self.assertFalse(disassembly.named(variant.graph["main"], "DeleteMax"))
        self.assertTrue(disassembly.named(variant.graph["main"], "Merge"))
        self.assertEqual(variant.texts[NODE_MERGE], program.texts[NODE_MERGE],
                         "Merge's machine code changed")

    def test_free_variants_change_the_heap_and_nothing_else(self):
        # Left to the compiler, Merge may be expanded into its callers and
        # the exchange compiled as it likes; main is untouched.
        for variant_name, program_name in ((VARIANTS[1], PROGRAMS[0]), (VARIANTS[2], PROGRAMS[0]),
                                           (VARIANTS[4], PROGRAMS[1])):
            with self.subTest(variant_name):
                variant, program = binary(variant_name), binary(program_name)
                merge = NODE_MERGE if "node" in variant_name else CLASS_MERGE
                self.assertIn(merge, variant.texts)
                if "node" in variant_name:
                    self.assertEqual(variant.texts["main"], program.texts["main"])

    def test_merge_out_of_line_expands_no_level_of_merge_into_main(self):
        # main is then the two loops with Insert and DeleteMax expanded, as
        # in nodeheap_inline_ops, and one call to Merge in each: a level of
        # Merge expanded into it would add about Merge's own length.
        variant, inline_ops = binary(VARIANTS[3]), binary(VARIANTS[0])
        self.assertEqual(variant.calls("main", CLASS_MERGE), 2)
        room = len(variant.texts[CLASS_MERGE]) // 2
        self.assertLess(len(variant.texts["main"]), len(inline_ops.texts["main"]) + room)

    def test_pinned_programs_have_no_conditional_move_in_merge(self):
        for name, merge in ((PROGRAMS[0], NODE_MERGE), (PROGRAMS[1], CLASS_MERGE),
                            (VARIANTS[0], NODE_MERGE), (VARIANTS[3], CLASS_MERGE)):
            with self.subTest(name):
                self.assertEqual(disassembly.conditional_moves(binary(name).mnemonics, merge), [])


class SameHeapTest(unittest.TestCase):
    def test_every_variant_releases_the_same_nodes_in_the_same_order(self):
        fingerprints = {}
        for relative in PROGRAMS + VARIANTS:
            with tempfile.TemporaryDirectory() as folder:
                trace = os.path.join(folder, "trace")
                env = dict(os.environ, LD_PRELOAD=ARGS["trace"], HEAP_TRACE_OUT=trace)
                result = subprocess.run([os.path.join(ARGS["build"], relative)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=env, timeout=600)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(trace) as f:
                    lines = dict(line.split(None, 1) for line in f)
                self.assertEqual(lines["release_order_violations"].strip(), "0", relative)
                fingerprints[relative] = lines["release_order_hash"].strip()
        self.assertEqual(len(set(fingerprints.values())), 1, fingerprints)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    objdump = shutil.which(sys.argv[1])
    if objdump is None:
        print("SKIPPED: objdump not found: %s" % sys.argv[1])
        sys.exit(SKIP)
    disassembly.ARGS["objdump"] = objdump
    ARGS.update(build=sys.argv[2], trace=sys.argv[3])
    tests = ["OnePropertyTest"] + ([] if ARGS["trace"] == "-" else ["SameHeapTest"])
    unittest.main(argv=[sys.argv[0], "-v"], defaultTest=tests)


if __name__ == "__main__":
    main()
