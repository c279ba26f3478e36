"""analyze: a committed results file gives the committed report, and a file
that is not a valid comparison exits 2 naming the first bad field."""

import json
import math
import os
import re
import unittest

from heapbench.output import export
from heapbench.records import model, run_columns
from heapbench.statistics import stats
from support import DATA, WithStubs, analyze_refuses, delete, run_compare, set_in

GOLDEN = os.path.join(DATA, "golden.json")


def golden():
    with open(GOLDEN) as f:
        return json.load(f)


class GoldenTest(unittest.TestCase):
    def test_the_golden_file_gives_the_golden_report(self):
        result = run_compare("analyze", GOLDEN)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(DATA, "golden.txt")) as f:
            self.assertEqual(result.stdout, f.read())

    def test_reading_and_writing_keep_every_field(self):
        # The golden file is of the first schema: reading brings it to the
        # current one, whose new fields it did not have (null), and keeps
        # every field it had.
        document = export.read_json(GOLDEN)
        written, original = json.loads(export.to_json(document)), golden()
        self.assertEqual(original["schema"], "heap-compare/1")
        self.assertEqual(written.pop("schema"), model.SCHEMA)
        del original["schema"]
        self.assertEqual(strip_added(written), original)

    def test_the_golden_figures(self):
        # The interval by hand: 12 rounds, a fixed design, so each phase's
        # interval is at 1 - 0.05/3. Count the 4,096 sign patterns of ranks
        # 1..12 whose rank sum is at most t; the interval's ends are the
        # Walsh averages of rank k from either end, k the largest with
        # 1 - 2 P(T <= k - 1) >= that level.
        document = export.read_json(GOLDEN)
        pairs = stats.paired_rounds(document.runs)
        logs = [math.log(b.insert / a.insert) for a, b in pairs]
        level = 1 - 0.05 / 3
        sums = [sum(r for r in range(1, 13) if p >> (r - 1) & 1) for p in range(4096)]
        k = 0
        while 1 - 2 * sum(t <= k for t in sums) / 4096 >= level:
            k += 1
        averages = sorted((x + y) / 2 for i, x in enumerate(logs) for y in logs[i:])
        self.assertEqual(len(averages), 78)
        ratio = stats.analyze(document.runs, 0.02).phases["Insert"].ratio
        self.assertAlmostEqual(ratio.low, math.exp(averages[k - 1]), places=9)
        self.assertAlmostEqual(ratio.high, math.exp(averages[-k]), places=9)
        self.assertAlmostEqual(ratio.median, math.exp((averages[38] + averages[39]) / 2),
                               places=9)
        self.assertEqual(ratio.n, 12)


def structure(data):
    """The shape of parsed JSON: the keys of every object, a list by its
    first item's shape (the runs are all alike), a leaf by nothing at all."""
    if isinstance(data, dict):
        return {key: structure(value) for key, value in data.items()}
    if isinstance(data, list):
        return [structure(data[0])] if data and isinstance(data[0], (dict, list)) else []
    return None


def missing_from(shape, bigger, where=""):
    """The fields of `shape` that `bigger` lacks, as paths."""
    if isinstance(shape, dict):
        if not isinstance(bigger, dict):
            return [where or "."]
        return [path for key, value in shape.items()
                for path in ([where + "." + key] if key not in bigger else
                             missing_from(value, bigger[key], where + "." + key))]
    if isinstance(shape, list) and shape:
        return missing_from(shape[0], bigger[0] if bigger else None, where + "[]")
    return []


class HistoryTest(WithStubs):
    def test_every_committed_comparison_still_loads(self):
        folder = os.path.join(os.path.dirname(os.path.dirname(DATA)), "..", "bench", "results")
        found = [name for name in sorted(os.listdir(folder))
                 if name.startswith("compare-") and name.endswith((".json", ".json.gz"))]
        schemas = set()
        for name in found:
            with self.subTest(name):
                document = export.read_json(os.path.join(folder, name))
                self.assertTrue(document.runs)
                schemas.add(export.parse(export.read_text(os.path.join(folder, name)))["schema"])
        self.assertEqual(schemas, set(export.SCHEMAS))  # a file of every schema is committed

    def test_a_new_run_writes_the_structure_the_recorded_one_reads_into(self):
        # The recorded file (a real run, of the first schema) read into the
        # current one, against a run made now: the same fields everywhere.
        recorded = json.loads(export.to_json(export.read_json(GOLDEN)))
        a, b = self.stubs.make(), self.stubs.make(factor=0.9)
        result = run_compare("--rounds", "2", "--json", self.path("new.json"), a, b)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("new.json")) as f:
            new = json.load(f)
        new.pop("analysis")
        self.assertEqual(structure(new), structure(recorded))
        # And every field the recorded file has is still written, by name.
        self.assertEqual(missing_from(structure(golden()), structure(new)), [])


def strip_added(data):
    """`data` without the fields that schema 2 and its optional fields added."""
    added = {"user_seconds", "system_seconds", "voluntary_switches", "involuntary_switches",
             "minor_faults", "major_faults", "niced", "cpu", "sha256", "left", "stage",
             "probe_ns", "probe_error"}
    data = dict(data, runs=[{k: v for k, v in run.items() if k not in added}
                            for run in data["runs"]])
    data["settings"] = {k: v for k, v in data["settings"].items()
                        if k not in ("sequential", "budget_seconds")}
    for key in ("identical", "ended"):
        data.pop(key)
    return data


def mutated(change):
    data = golden()
    change(data)
    return data


def staged_back(data):
    """Every run in stage 1 but the sixth, of a later round, in stage 0."""
    for run in data["runs"]:
        run["stage"] = 1
    data["runs"][5]["stage"] = 0


def run(round_, label, insert=0.1, deletemax=0.5, **fields):
    """A run's record as a results file holds it."""
    record = {"round": round_, "warmup": round_ == 0, "label": label,
              "program": "/p/%s" % label, "ok": True, "insert": insert,
              "deletemax": deletemax, "wall_seconds": 0.7, "max_rss_kib": 50000,
              "exit_status": 0, "signal": None,
              "stdout": "Insert: %r\nDeleteMax: %r\n" % (insert, deletemax), "stderr": "",
              "stdout_bytes": 30, "stderr_bytes": 0, "error": None, "stage": 0}
    record.update(fields)
    return record


DELETED = object()


def set_column(columns, field, index, value):
    """Runs kept as columns with one run's `field` set to `value` (the
    whole field removed for DELETED), wherever the columns kept it."""
    count, part = columns["count"], columns["columns"]
    if field in columns["same"]:
        part[field] = [columns["same"].pop(field)] * count
    elif field in columns["per_label"]:
        labels = part.get("label") or [columns["same"]["label"]] * count
        by_label = columns["per_label"].pop(field)
        part[field] = [by_label[label] for label in labels]
    part.setdefault(field, [None] * count)
    if value is DELETED:
        del part[field]
    else:
        part[field][index] = value


class RunColumnsTest(unittest.TestCase):
    """A study keeps a comparison's runs as columns: read back, they are the
    records exactly, whatever they hold."""

    def test_columns_give_back_every_record(self):
        cases = [
            ("no runs", []),
            ("one run", [run(0, "A")]),
            ("shared, per label and varying fields",
             [run(i // 2, "AB"[i % 2], insert=0.1 + i / 100, cpu=3 + i % 2) for i in range(8)]),
            ("a stdout that is not what the times print",
             [run(0, "A"), run(0, "B", stdout="Insert: 1e-01\nDeleteMax: 0.5\n")]),
            ("a failed run", [run(0, "A"), run(0, "B", ok=False, insert=None, deletemax=None,
                                                   stdout="", error="killed by SIGKILL")]),
            ("an integer time and a float one", [run(0, "A", insert=1), run(0, "B", insert=1.0)]),
            ("a field some runs lack", [run(0, "A"), {k: v for k, v in run(0, "B").items()
                                                      if k != "stage"}]),
            ("a field the reader does not know", [run(0, "A", note="x"), run(0, "B", note="y")]),
            ("one label only", [run(0, "A"), run(1, "A")]),
            ("a label that is neither", [run(0, "A"), run(0, "C")]),
        ]
        for name, runs in cases:
            with self.subTest(name):
                columns = run_columns.to_columns(runs)
                again = run_columns.from_columns(json.loads(json.dumps(columns)))
                if name == "a field some runs lack":  # null, as the reader takes it
                    runs = [dict(runs[0]), dict(runs[1], stage=None)]
                self.assertEqual(again, runs)
                self.assertEqual([[type(v) for v in r.values()] for r in again],
                                 [[type(v) for v in r.values()] for r in runs])
        shared = run_columns.to_columns([run(i // 2, "AB"[i % 2], cpu=i) for i in range(4)])
        self.assertEqual(shared["same"]["wall_seconds"], 0.7)
        self.assertEqual(shared["per_label"]["program"], {"A": "/p/A", "B": "/p/B"})
        self.assertIsNone(shared["same"]["stdout"])  # what the times print
        self.assertEqual(shared["columns"]["cpu"], [0, 1, 2, 3])

    def test_runs_read_a_column_at_a_time_as_run_by_run(self):
        # A committed study's every comparison, and hostile changes of one:
        # checked a column at a time, the runs and the first bad field are
        # those that the reader of one run at a time gives.
        path = os.path.join(os.path.dirname(DATA), "..", "..", "bench", "results",
                            "study-2026-12-26-amd-epyc-15-cores-run4.json.gz")
        pairs = [run_columns.records(pair["document"]["runs"])
                 for pair in export.parse(export.read_text(path))["pairs"]
                 if pair.get("document")]
        for runs in pairs:
            self.assertEqual(export._runs(runs), [export._run(r, i) for i, r in enumerate(runs)])
        changes = [("insert", -1.0), ("insert", True), ("round", 1.5), ("label", "C"),
                   ("warmup", True), ("sha256", "x" * 64), ("cpu", None), ("signal", 0),
                   ("stdout", None), ("wall_seconds", 1e300), ("stage", -1)]
        for field, value in changes:
            with self.subTest(field=field, value=value):
                runs = json.loads(json.dumps(pairs[0]))
                runs[7][field] = value
                try:
                    expected = [export._run(r, i) for i, r in enumerate(runs)]
                except export.ValidationError as error:
                    with self.assertRaisesRegex(export.ValidationError, re.escape(str(error))):
                        export._runs(runs)
                else:
                    self.assertEqual(export._runs(runs), expected)
        ints = json.loads(json.dumps(pairs[0]))
        ints[3]["insert"] = 1
        self.assertIs(type(export._runs(ints)[3].insert), float)

    def test_runs_read_from_columns_as_from_their_records(self):
        # A study's columns are read without a record of each run: the runs
        # and the first bad field are those of reading the records the
        # columns hold, one at a time, whatever a hostile file changed.
        path = os.path.join(os.path.dirname(DATA), "..", "..", "bench", "results",
                            "study-2026-12-26-amd-epyc-15-cores-run4.json.gz")
        columns = next(pair["document"]["runs"]
                       for pair in export.parse(export.read_text(path))["pairs"]
                       if pair.get("document"))
        failed = {"ok": False, "error": "killed"}
        changes = [  # (what, {field: the value of run 4})
            ("as committed", {}),
            ("a time that is text", {"insert": "0.1"}),
            ("a boolean round", {"round": True}),
            ("a round of 1.0", {"round": 1.0}),
            ("a CPU of null", {"cpu": None}),
            ("a failed run whose stdout is its times'", failed),
            ("no times to print", dict(failed, insert=None, deletemax=None)),
            ("a stdout of its own", {"stdout": "Insert: 1\n"}),
            ("a required field missing", {"program": DELETED}),
            ("stdout_bytes missing", {"stdout_bytes": DELETED}),
        ]
        for name, change in changes:
            with self.subTest(name):
                hostile = json.loads(json.dumps(columns))
                for field, value in change.items():
                    set_column(hostile, field, 4, value)
                try:
                    expected = [export._run(r, i)
                                for i, r in enumerate(run_columns.from_columns(hostile))]
                except (export.ValidationError, run_columns.ColumnsError) as error:
                    with self.assertRaisesRegex(export.ValidationError, re.escape(str(error))):
                        export._runs_of_columns(hostile, "runs")
                    # Each repeated integer held once changes nothing the
                    # reader judges: True and 1.0 are refused as before.
                    with self.assertRaisesRegex(export.ValidationError, re.escape(str(error))):
                        export._runs_of_columns(run_columns.shared(hostile), "runs")
                else:
                    self.assertEqual(export._runs_of_columns(hostile, "runs"), expected)
                    self.assertEqual(export._runs_of_columns(run_columns.shared(hostile),
                                                             "runs"), expected)

    def test_a_count_of_runs_that_no_column_backs_is_refused(self):
        # A few bytes that claim many runs all alike: refused before a run
        # is made, where reading ten million of them took gigabytes.
        alike = {key: value for key, value in run(1, "A").items() if key != "label"}
        cases = [  # (count, labels as columns, refused)
            (1, False, False),
            (2, True, False),  # round 1's A and B
            (3, True, True),
            (100_000, False, True),
        ]
        for count, by_label, refused in cases:
            with self.subTest(count=count, by_label=by_label):
                columns = {"count": count, "same": dict(alike, label="A"), "columns": {}}
                if by_label:
                    del columns["same"]["label"]
                    columns["columns"]["label"] = ["AB"[i % 2] for i in range(count)]
                if refused:
                    with self.assertRaisesRegex(run_columns.ColumnsError,
                                                r"count: %d runs, but no column of rounds"
                                                % count):
                        run_columns.columns_of(columns)
                else:
                    self.assertEqual(len(export._runs_of_columns(columns, "runs")), count)

    def test_a_run_keeps_the_text_its_times_print_as_none_and_writes_it(self):
        printed = "Insert: 0.25\nDeleteMax: 0.5\n"
        cases = [  # (stdout, ok, what the Run keeps)
            (printed, True, None),
            ("Insert: 0.250\nDeleteMax: 0.5\n", True, "Insert: 0.250\nDeleteMax: 0.5\n"),
            (printed, False, printed),  # a failed run's times are no report
        ]
        for stdout, ok, kept in cases:
            with self.subTest(stdout=stdout, ok=ok):
                one = model.Run(round=1, warmup=False, label="A", program="/a", ok=ok,
                                insert=0.25, deletemax=0.5, wall_seconds=1.0, max_rss_kib=1,
                                exit_status=0, signal=None, stdout=stdout, stderr="",
                                stdout_bytes=len(stdout), stderr_bytes=0,
                                error=None if ok else "killed")
                self.assertEqual(one.stdout, kept)
                self.assertEqual(one.output(), stdout)


class ValidationTest(WithStubs):
    # (name, the file's text, the field the one-line message must name)
    CASES = [
        ("top level is a list", json.dumps([golden()]), "expected an object, got a list"),
        ("not JSON", "{", "not JSON"),
        ("NaN", re.sub(r'"insert": [0-9.e-]+', '"insert": NaN', json.dumps(golden()), count=1),
         "NaN is not a JSON number"),
        ("Infinity", json.dumps(mutated(set_in(["runs", 3, "insert"], math.inf))),
         "Infinity is not a JSON number"),
        ("-Infinity", json.dumps(mutated(set_in(["runs", 3, "insert"], -math.inf))),
         "-Infinity is not a JSON number"),
        # Valid JSON numbers that no double holds: they read as infinities.
        ("1e999", json.dumps(mutated(set_in(["runs", 3, "insert"], math.inf)))
         .replace("Infinity", "1e999"), "runs[3].insert: inf is not a finite number"),
        ("-1e999", json.dumps(mutated(set_in(["runs", 3, "deletemax"], -math.inf)))
         .replace("-Infinity", "-1e999"), "runs[3].deletemax: -inf is not a finite number"),
        ("wrong schema", json.dumps(mutated(set_in(["schema"], "heap-compare/9"))), "schema"),
        ("missing runs", json.dumps(mutated(delete(["runs"]))), "runs: missing"),
        ("missing insert", json.dumps(mutated(delete(["runs", 3, "insert"]))),
         "runs[3].insert: missing"),
        ("string time", json.dumps(mutated(set_in(["runs", 3, "insert"], "0.1"))),
         "runs[3].insert: expected a number, got a string"),
        ("null time", json.dumps(mutated(set_in(["runs", 2, "deletemax"], None))),
         "runs[2].deletemax: expected a number, got null"),
        ("ok as a string", json.dumps(mutated(set_in(["runs", 1, "ok"], "false"))),
         "runs[1].ok: expected a boolean, got a string"),
        ("negative time", json.dumps(mutated(set_in(["runs", 4, "insert"], -0.1))),
         "runs[4].insert: -0.1 is not a finite number >= 0"),
        ("boolean as a number", json.dumps(mutated(set_in(["runs", 4, "wall_seconds"], True))),
         "runs[4].wall_seconds: expected a number"),
        ("margin -50", json.dumps(mutated(set_in(["settings", "margin_percent"], -50))),
         "settings.margin_percent: -50"),
        ("margin 100", json.dumps(mutated(set_in(["settings", "margin_percent"], 100))),
         "settings.margin_percent"),
        ("unknown label", json.dumps(mutated(set_in(["runs", 5, "label"], "C"))),
         "runs[5].label: 'C' is neither A nor B"),
        ("warm-up flag off round 0", json.dumps(mutated(set_in(["runs", 0, "warmup"], False))),
         "runs[0].warmup"),
        ("run not an object", json.dumps(mutated(set_in(["runs", 2], 7))),
         "runs[2]: expected an object, got a number"),
        ("failed run without a reason", json.dumps(mutated(set_in(["runs", 2, "ok"], False))),
         "runs[2].error: missing"),
        ("a stage on one run only", json.dumps(mutated(set_in(["runs", 3, "stage"], 0))),
         "runs[3].stage: recorded, where runs[0] has not one"),
        ("a stage that goes back", json.dumps(mutated(staged_back)), "runs[5].stage: 0, after"),
        ("a stage below 0", json.dumps(mutated(set_in(["runs", 3, "stage"], -1))),
         "runs[3].stage: -1"),
        ("load average with a string",
         json.dumps(mutated(set_in(["environment", "load_average"], ["x"]))),
         "environment.load_average[0]"),
    ]

    def test_bad_files_exit_2_naming_the_field(self):
        for name, text, field in self.CASES:
            with self.subTest(name):
                analyze_refuses(self, text, field)

    def test_a_missing_file(self):
        result = run_compare("analyze", self.path("missing.json"))
        self.assertEqual(result.returncode, 2)
        self.assertIn("No such file", result.stderr)


if __name__ == "__main__":
    unittest.main()
