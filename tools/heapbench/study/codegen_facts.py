"""What each compiler setting does to the two heaps, as facts that need no
timing: whether the branch pin keeps Merge's exchange a branch, how many
levels of the class style's Merge the compiler expands, what each phase
executes (exact callgrind counts) and which steps of the ladder change no
machine code. A setting's facts are the same at every build of the same
sources by the same compiler, so a committed file of them is checked by
making them again (codegen_facts.py --check), and the results page shows
them.

The file (heap-codegen/1):
  {"schema", "created", "operations", "geometry",
   "settings": {setting: {"compiler", "flags",
                          "conditional_moves": {"pinned": {place: n}, "unpinned": {place: n}},
                          "merge_levels": {"in_main": [levels under each call], "in_merge": n},
                          "counts": {"node"|"class": {phase: {"instructions", "merge_calls"}}},
                          "identical": [ladder steps whose two programs are the same code]}}}
"""

import json
import os
import shlex
import shutil
from typing import Dict, List, Optional, Tuple

from heapbench.measure import counts
from heapbench.output import export
from heapbench.programs import build, identity, inlining, machine_code, presets, provenance
from heapbench.records import ranges, vocabulary
from heapbench.records.model import OPERATIONS
from heapbench.study import design

SCHEMA = "heap-codegen/1"
COUNTED = ("node", "class")
COUNT_FIELDS = ("instructions", "merge_calls")
# (place, program, function): where the exchange of Merge could become
# conditional moves; the pinned programs must have none.
PINNED = (("node Merge", "node", machine_code.NODE_MERGE),
          ("class Merge", "class", machine_code.CLASS_MERGE),
          ("class main", "class", "main"))
UNPINNED = (("node Merge", "node+free exchange", machine_code.NODE_MERGE),
            ("class Merge", "class+free exchange", machine_code.CLASS_MERGE),
            ("class main", "class+free exchange", "main"))
CLASS_SOURCE = "programs/classheap_bench.cpp"


class FactsError(Exception):
    """A setting's facts could not be made, or a facts file not read."""


def compiler_of(setting: str, root: str = build.ROOT) -> str:
    return presets.variables(setting, root)["CMAKE_CXX_COMPILER"]


def installed(setting: str, root: str = build.ROOT) -> bool:
    return shutil.which(compiler_of(setting, root)) is not None


def _cmov_counts(root: str, setting: str, places, objdump: str) -> Dict[str, int]:
    found, listings = {}, {}
    for place, program, function in places:
        if program not in listings:
            listings[program] = machine_code.disassemble(
                objdump, design.program_path(root, setting, program))[1]
        mnemonics = listings[program]
        bodies = machine_code.clones_of(mnemonics, function) if function != "main" else ["main"]
        if not any(mnemonics.get(body) for body in bodies):
            raise FactsError("%s: no %s in %s" % (setting, function, program))
        found[place] = sum(len(machine_code.conditional_moves(mnemonics, body)) for body in bodies)
    return found


def _class_command(folder: str) -> dict:
    """The compile command of the class program's source in `folder`."""
    try:
        with open(os.path.join(folder, "compile_commands.json")) as f:
            entries = json.load(f)
    except (OSError, ValueError) as error:
        raise FactsError("%s: no compile commands: %s" % (folder, error)) from None
    entry = inlining.compile_command(CLASS_SOURCE, entries)
    if entry is None:
        raise FactsError("%s: no compile command for %s" % (folder, CLASS_SOURCE))
    return entry


def _merge_levels(folder: str, entry: dict, version: str) -> Dict[str, object]:
    try:
        levels = inlining.merge_levels(entry, version)
    except inlining.ReportError as error:
        raise FactsError("%s: %s" % (folder, error)) from None
    return {"in_main": list(levels.in_main), "in_merge": levels.in_merge}


def _count(root: str, setting: str, clock: str) -> Dict[str, Dict[str, Dict[str, int]]]:
    found = {}
    for name in COUNTED:
        try:
            counted = counts.count(design.program_path(root, setting, name), clock)
        except counts.CountError as error:
            raise FactsError("%s: %s" % (setting, error)) from None
        found[name] = {str(phase): {field: getattr(counted.phases[phase], field)
                               for field in COUNT_FIELDS}
                       for phase in vocabulary.MEASURED_PHASES}
    return found


def identical_steps(root: str, setting: str) -> List[str]:
    return [step for step, a, b in design.LADDER
            if identity.same_code(design.program_path(root, setting, a),
                                  design.program_path(root, setting, b))]


def setting_facts(root: str, setting: str, clock: str, objdump: str) -> dict:
    """The facts of one setting, from its build folder as it stands (built
    by the caller)."""
    folder = os.path.join(root, "build", setting)
    # The folder must be what its preset means (provenance.NotAsMeant, a
    # BuildFailed, where it is not): facts of other flags would be no one's.
    provenance.check_cache(folder, presets.meant(setting, root))
    entry = _class_command(folder)
    compiler = shlex.split(entry["command"])[0]
    version = provenance.compiler_version(compiler)
    if not version:
        raise FactsError("%s: the compiler %s cannot be run" % (setting, compiler))
    return {"compiler": version,
            "flags": presets.variables(setting, root)["CMAKE_CXX_FLAGS_RELEASE"],
            "conditional_moves": {"pinned": _cmov_counts(root, setting, PINNED, objdump),
                                  "unpinned": _cmov_counts(root, setting, UNPINNED, objdump)},
            "merge_levels": _merge_levels(folder, entry, version),
            "counts": _count(root, setting, clock),
            "identical": identical_steps(root, setting)}


def document(created: str, settings: Dict[str, dict]) -> dict:
    return {"schema": SCHEMA, "created": created, "operations": OPERATIONS,
            "geometry": counts.geometry_text(), "settings": settings}


def _counts(values, minimum: int = 0) -> bool:
    """Whether every one of `values` is an exact count within the one number
    check's range (OutOfRange, naming the number, when one is beyond it)."""
    for value in values:
        if not isinstance(value, int) or isinstance(value, bool):
            return False
        ranges.integer(value, minimum)
    return True


def _setting_problem(name: str, facts: object) -> Optional[str]:
    if not isinstance(facts, dict):
        return "%s: not an object" % name
    wanted = {"compiler": str, "flags": str, "conditional_moves": dict, "merge_levels": dict,
              "counts": dict, "identical": list}
    for key, kind in wanted.items():
        if not isinstance(facts.get(key), kind):
            return "%s: %s is missing or not a %s" % (name, key, kind.__name__)
    place = "conditional_moves"
    try:
        for side, places in (("pinned", PINNED), ("unpinned", UNPINNED)):
            place = "conditional_moves.%s" % side
            table = facts["conditional_moves"].get(side)
            if not isinstance(table, dict) or set(table) != {where for where, _, _ in places} \
                    or not _counts(table.values()):
                return "%s: %s is not a count for each place" % (name, place)
        place = "merge_levels"
        levels = facts["merge_levels"]
        if not (isinstance(levels.get("in_main"), list) and _counts(levels["in_main"], 1)
                and _counts([levels.get("in_merge")])):
            return "%s: merge_levels is not levels in main and in Merge" % name
        for program in COUNTED:
            place = "counts.%s" % program
            phases = facts["counts"].get(program)
            if not isinstance(phases, dict) or set(phases) != set(vocabulary.MEASURED_PHASES):
                return "%s: %s is not a count of each phase" % (name, place)
            for phase, fields in phases.items():
                place = "counts.%s.%s" % (program, phase)
                # Both programs run instructions and call Merge in every
                # phase: a count of 0 is no count of theirs, and a ratio's
                # denominator besides.
                if not isinstance(fields, dict) or set(fields) != set(COUNT_FIELDS) or \
                        not _counts(fields.values(), 1):
                    return "%s: %s is not an exact count of each field" % (name, place)
    except ranges.OutOfRange as error:
        return "%s: %s: %s" % (name, place, error)
    steps = {step for step, _, _ in design.LADDER}
    if not all(isinstance(step, str) and step in steps for step in facts["identical"]):
        return "%s: identical names a step the ladder does not have" % name
    return None


def from_json(data: object) -> dict:
    """A facts file's content, checked: ValueError naming what is wrong."""
    if not isinstance(data, dict) or data.get("schema") != SCHEMA:
        raise ValueError("not a %s file" % SCHEMA)
    if not isinstance(data.get("settings"), dict) or not data["settings"]:
        raise ValueError("it holds no setting")
    if data.get("operations") != OPERATIONS:
        raise ValueError("its counts are not of %d operations a phase" % OPERATIONS)
    for name, facts in data["settings"].items():
        problem = _setting_problem(name, facts)
        if problem:
            raise ValueError(problem)
    return data


def read(path: str) -> dict:
    """The facts file at `path`, checked: ValueError naming what is wrong,
    OSError when it cannot be read (a FIFO or a device is refused, never
    waited on), through the results files' own strict reader."""
    try:
        return from_json(export.parse(export.read_text(path)))
    except ValueError as error:
        raise ValueError("%s: %s" % (path, error)) from None


def differences(committed: object, found: object, prefix: str = "") -> List[str]:
    """Each fact where `found` differs from `committed`, as "path: committed -> found"."""
    if isinstance(committed, dict) and isinstance(found, dict):
        out = []
        for key in sorted(set(committed) | set(found)):
            out += differences(committed.get(key), found.get(key),
                               "%s.%s" % (prefix, key) if prefix else key)
        return out
    return [] if committed == found else ["%s: %s -> %s" % (prefix, json.dumps(committed),
                                                           json.dumps(found))]


def per_operation(facts: dict, program: str, phase: str, field: str) -> float:
    return facts["counts"][program][phase][field] / OPERATIONS


def levels_per_call(facts: dict) -> Tuple[float, float]:
    """(levels of Merge the class program runs per call of Merge, Insert and
    DeleteMax): the node program, whose Merge is pinned out of line, calls it
    once a level, and both build the same trees."""
    insert, delete_max = (facts["counts"]["node"][phase]["merge_calls"]
                          / facts["counts"]["class"][phase]["merge_calls"]
                          for phase in vocabulary.MEASURED_PHASES)
    return insert, delete_max
