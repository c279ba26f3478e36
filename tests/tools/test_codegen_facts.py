"""The facts of each compiler setting that need no timing: the compilers'
inlining reports read into levels of Merge, the facts file's reader, and
the check that makes the facts again and compares them with the committed
ones."""

import contextlib
import copy
import io
import json
import os
import shutil
import subprocess
import tempfile
import types
import unittest
from unittest import mock

from heapbench.cli import codegen_facts as cli
from heapbench.pages import results_page
from heapbench.programs import build, inlining
from heapbench.records.vocabulary import Verdict
from heapbench.study import codegen_facts as facts, design

MERGE = "static LeftistHeap LeftistHeap::Merge(LeftistHeap, LeftistHeap)"
MANGLED = inlining.CLASS_MERGE_MANGLED


def gcc_edge(callee, callee_id, caller, caller_id, early=False):
    if early:
        return "x.h:1:2: optimized:  Inlining %s/%d into %s/%d.\n" % (
            callee, callee_id, caller, caller_id)
    return ("x.h:1:2: optimized:  Inlined %s/%d into %s/%d which now has time 1.5 and size 9, "
            "net change of +3.\n" % (callee, callee_id, caller, caller_id))


def clang_edge(callee, caller):
    return ("x.h:1:2: remark: '%s' inlined into '%s' with (cost=-5, threshold=375) at callsite "
            "Merge:7:27; [-Rpass=inline]\n" % (callee, caller))


class InliningReportTest(unittest.TestCase):
    def test_levels_read_from_each_compiler_s_report(self):
        main = "int main()"
        insert_loop = gcc_edge(MERGE, 64, main, 43) + gcc_edge(MERGE, 66, MERGE, 64) + \
            gcc_edge(MERGE, 68, MERGE, 66)
        delete_loop = gcc_edge(MERGE, 65, main, 43) + gcc_edge(MERGE, 67, MERGE, 65)
        cases = [
            ("GCC: two chains into main, one level inside Merge", inlining.Family.GCC,
             insert_loop + delete_loop + gcc_edge(MERGE, 79, MERGE, 40), ((3, 2), 1)),
            ("GCC: the chains in any order of lines", inlining.Family.GCC,
             "".join(reversed((insert_loop + delete_loop).splitlines(True))), ((3, 2), 0)),
            ("GCC: Merge into DeleteMax, DeleteMax into main", inlining.Family.GCC,
             gcc_edge("void LeftistHeap::DeleteMax()", 30, main, 43, early=True) +
             gcc_edge(MERGE, 50, "void LeftistHeap::DeleteMax()", 30, early=True), ((1,), 0)),
            ("GCC: into a function that is not main", inlining.Family.GCC,
             gcc_edge(MERGE, 50, "void other()", 12), ((), 0)),
            ("GCC: other functions only", inlining.Family.GCC,
             gcc_edge("LeftistHeap::LeftistHeap(Node*)", 35, MERGE, 40, early=True), ((), 0)),
            ("Clang: Merge into main twice, once into itself", inlining.Family.CLANG,
             clang_edge(MANGLED, "main") * 2 + clang_edge(MANGLED, MANGLED), ((1, 1), 1)),
            ("Clang: other functions only", inlining.Family.CLANG,
             clang_edge("_ZN11LeftistHeapC2EP4Node", MANGLED) +
             clang_edge("_ZN11LeftistHeap9DeleteMaxEv", "main"), ((), 0)),
        ]
        for why, family, text, (in_main, in_merge) in cases:
            with self.subTest(why):
                self.assertEqual(inlining.levels(text, family),
                                 inlining.Levels(in_main=in_main, in_merge=in_merge))

    def test_the_report_command_writes_no_object(self):
        command = "/usr/bin/g++-12 -I/src -O3 -DNDEBUG -o 'a dir/x.o' -c /src/x.cpp"
        for family, flag in ((inlining.Family.GCC, "-fopt-info-inline-optimized"),
                             (inlining.Family.CLANG, "-Rpass=inline")):
            with self.subTest(family):
                words = inlining.report_command(command, family)
                self.assertEqual(words[words.index("-o") + 1], os.devnull)
                self.assertNotIn("a dir/x.o", words)
                self.assertEqual(words[-1], flag)
                self.assertIn("-O3", words)

    def test_the_program_s_own_command_not_a_variant_s(self):
        entries = [{"file": "/src/programs/classheap_bench.cpp",
                    "command": "c++ -DHEAP_FREE_EXCHANGE -o variants/CMakeFiles/v.o -c x"},
                   {"file": "/src/programs/classheap_bench.cpp",
                    "command": "c++ -o programs/CMakeFiles/classheap_bench.dir/x.o -c x"}]
        found = inlining.compile_command(facts.CLASS_SOURCE, entries)
        self.assertIs(found, entries[1])
        self.assertIsNone(inlining.compile_command(facts.CLASS_SOURCE, entries[:1]))

    def test_the_installed_compilers_reports_read_as_levels(self):
        # The real reports, whose wording a new compiler may change: GCC at -O3
        # expands levels of the class style's Merge into main, none once Merge is
        # kept out of line; Clang expands none.
        source = os.path.join(build.ROOT, facts.CLASS_SOURCE)
        cases = [("g++", "", True), ("g++", "-DHEAP_VARIANT_MERGE_OUT_OF_LINE", False),
                 ("clang++", "", False)]
        for compiler, define, expanded in cases:
            with self.subTest(compiler=compiler, define=define):
                if shutil.which(compiler) is None:
                    self.skipTest("%s is not installed" % compiler)
                with tempfile.TemporaryDirectory() as folder:
                    entry = {"directory": folder, "file": source, "command":
                             "%s %s -I%s -O3 -DNDEBUG -std=c++17 -o x.o -c %s" % (
                                 compiler, define, build.ROOT, source)}
                    version = subprocess.run([compiler, "--version"], capture_output=True,
                                             text=True).stdout.splitlines()[0]
                    levels = inlining.merge_levels(entry, version)
                    self.assertEqual(os.listdir(folder), [])
                self.assertEqual(bool(levels.in_main), expanded, levels)


def example_facts(merge_calls=(20, 4)):
    phases = lambda calls: {"Insert": {"instructions": 90, "merge_calls": calls},  # noqa: E731
                            "DeleteMax": {"instructions": 400, "merge_calls": calls * 5}}
    return {"compiler": "g++-11 (Debian 11.3.0-12) 11.3.0", "flags": "-O2 -DNDEBUG",
            "conditional_moves": {"pinned": {"node Merge": 0, "class Merge": 0, "class main": 0},
                                  "unpinned": {"node Merge": 0, "class Merge": 2,
                                               "class main": 1}},
            "merge_levels": {"in_main": [7, 7], "in_merge": 1},
            "counts": {"node": phases(merge_calls[0]), "class": phases(merge_calls[1])},
            "identical": ["unpin exchange (node)"]}


def example_document(settings=("gcc-11-o2",)):
    return facts.document("2027-01-03T00:00:00+00:00",
                          {setting: example_facts() for setting in settings})


class FactsFileTest(unittest.TestCase):
    def test_a_damaged_file_is_refused_naming_what_is_wrong(self):
        def damaged(change):
            data = json.loads(json.dumps(example_document()))
            change(data, data["settings"]["gcc-11-o2"])
            return data

        cases = [
            ("another schema", lambda d, s: d.update(schema="heap-codegen/0"), "heap-codegen/1"),
            ("no setting", lambda d, s: d.update(settings={}), "no setting"),
            ("other operations", lambda d, s: d.update(operations=1000), "operations"),
            ("a count below 0", lambda d, s: s["conditional_moves"]["pinned"].update(
                {"class main": -1}), "conditional_moves.pinned"),
            ("a place missing", lambda d, s: s["conditional_moves"]["unpinned"].pop("class main"),
             "conditional_moves.unpinned"),
            ("a phase missing", lambda d, s: s["counts"]["class"].pop("Insert"), "counts.class"),
            ("a count that is true", lambda d, s: s["counts"]["node"]["Insert"].update(
                merge_calls=True), "counts.node.Insert"),
            ("a fraction", lambda d, s: s["counts"]["node"]["DeleteMax"].update(
                instructions=1.5), "counts.node.DeleteMax"),
            ("an unknown step", lambda d, s: s["identical"].append("4. no such step"),
             "identical"),
            ("no levels", lambda d, s: s["merge_levels"].update(in_main=[0]), "merge_levels"),
            ("no compiler", lambda d, s: s.pop("compiler"), "compiler"),
            ("a count no real run gives", lambda d, s: s["counts"]["class"]["Insert"].update(
                instructions=10 ** 30), "more than any real comparison gives"),
            # Every program calls Merge in every phase; levels per call divide by it.
            ("no Merge call", lambda d, s: s["counts"]["class"]["DeleteMax"].update(
                merge_calls=0), "counts.class.DeleteMax"),
            ("a step that is a list", lambda d, s: s["identical"].append(["3. x"]),
             "identical"),
        ]
        self.assertEqual(facts.from_json(example_document())["schema"], facts.SCHEMA)
        for why, change, named in cases:
            with self.subTest(why):
                with self.assertRaises(ValueError) as caught:
                    facts.from_json(damaged(change))
                self.assertIn(named, str(caught.exception))

    def test_a_file_that_is_no_facts_file_is_refused_without_waiting(self):
        with tempfile.TemporaryDirectory() as folder:
            deep = os.path.join(folder, "deep.json")
            with open(deep, "w") as f:
                f.write("[" * 100_000 + "]" * 100_000)
            fifo = os.path.join(folder, "fifo.json")
            os.mkfifo(fifo)
            for path, error, words in ((deep, ValueError, "nested too deeply"),
                                       (fifo, OSError, "not a regular file")):
                with self.subTest(os.path.basename(path)):
                    with self.assertRaises(error) as caught:
                        facts.read(path)
                    self.assertIn(words, str(caught.exception))

    def test_every_difference_is_named_by_its_place(self):
        committed = example_facts()
        found = copy.deepcopy(committed)
        found["counts"]["class"]["DeleteMax"]["merge_calls"] += 1
        found["identical"] = []
        self.assertEqual(facts.differences(committed, committed), [])
        changed = facts.differences(committed, found)
        self.assertEqual(len(changed), 2, changed)
        self.assertTrue(changed[0].startswith("counts.class.DeleteMax.merge_calls: 20 -> 21"))
        self.assertTrue(changed[1].startswith("identical: "))

    def test_levels_per_call_are_the_node_program_s_calls_over_the_class_s(self):
        self.assertEqual(facts.levels_per_call(example_facts(merge_calls=(20, 4))), (5.0, 5.0))


class CheckTest(unittest.TestCase):
    """codegen_facts.py --check against a committed file, with the facts
    made again replaced by the test's own (building and counting are the
    CI step's)."""

    def check(self, document, made, installed=lambda setting: True):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "codegen.json")
            with open(path, "w") as f:
                json.dump(document, f)
            out = io.StringIO()
            with mock.patch.object(cli, "make", lambda settings, objdump: {
                    s: made[s] for s in settings}), \
                    mock.patch.object(facts, "installed", installed), \
                    contextlib.redirect_stdout(out):
                status = cli.check(path, "objdump")
        return status, out.getvalue()

    def test_the_check_fails_where_a_fact_changed_or_a_setting_is_missing(self):
        everything = example_document(design.SETTINGS)
        same = {s: example_facts() for s in design.SETTINGS}
        changed = dict(same, **{"clang-19-o3": dict(example_facts(), identical=[])})
        cases = [
            ("as committed", everything, same, lambda s: True, 0, "clang-19-o3: as committed"),
            ("a fact changed", everything, changed, lambda s: True, 1, "identical: "),
            ("a setting not in the file", example_document(design.SETTINGS[1:]), same,
             lambda s: True, 1, "%s: not in" % design.SETTINGS[0]),
            ("a compiler not installed", everything, same,
             lambda s: s != "clang-16-o2", 0, "skipped: clang-16-o2: clang++-16 is not installed"),
            ("no compiler installed", everything, same, lambda s: False, cli.SKIP, "SKIPPED"),
        ]
        for why, document, made, installed, status, said in cases:
            with self.subTest(why):
                found, out = self.check(document, made, installed)
                self.assertEqual(found, status, out)
                self.assertIn(said, out)


class CompilersTableTest(unittest.TestCase):
    def test_compiler_names(self):
        cases = [("g++-11 (Debian 11.3.0-12) 11.3.0", "GCC 11.3.0"),
                 ("g++ (Debian 12.2.0-14+deb12u1) 12.2.0", "GCC 12.2.0"),
                 ("Debian clang version 16.0.6 (15~deb12u1)", "Clang 16.0.6"),
                 ("Debian clang version 14.0.6", "Clang 14.0.6"),
                 ("Debian clang version 13.0.1-11+b2", "Clang 13.0.1")]
        for line, name in cases:
            with self.subTest(line):
                self.assertEqual(results_page.compiler_name(line), name)

    def test_the_steps_called_faster_lowest_ratio_first(self):
        def pair(median, verdict):
            ratio = types.SimpleNamespace(n=100, median=median, verdict=verdict)
            return types.SimpleNamespace(ratios={"DeleteMax": ratio})

        step1, step2, step3 = list(results_page.STEP_NAMES)
        cases = [
            ("step 3 the lowest", {step1: pair(0.99, Verdict.FASTER),
                                   step3: pair(0.92, Verdict.FASTER)}, [step3, step1]),
            ("a step not called", {step1: pair(0.985, Verdict.FASTER),
                                   step3: pair(0.97, Verdict.INCONCLUSIVE)}, [step1]),
            ("a slower step", {step2: pair(1.02, Verdict.SLOWER)}, []),
            ("nothing timed", {}, []),
        ]
        for why, steps, faster in cases:
            with self.subTest(why):
                found = results_page.steps_called(
                    {("s", step): p for step, p in steps.items()}, "s")
                self.assertEqual([step for step, _ in found], faster)


if __name__ == "__main__":
    unittest.main()
