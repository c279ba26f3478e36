"""How many levels of the class style's recursive Merge a compiler expanded,
in its own words: the program's main source compiled once more with the
compiler's inlining report on (GCC -fopt-info-inline-optimized, Clang
-Rpass=inline), which changes no code, and the report read.

GCC names each inlined copy of a function with a number ("LeftistHeap::
Merge(...)/66 into ...Merge(...)/64"), so its report is a tree: a level of
Merge expanded into main is a copy of Merge whose chain of callers, copies
of Merge all, ends at main. Clang names functions by their mangled name
only, and never expands a function into a copy of itself (its inline
history forbids it), so each "Merge inlined into main" is one level.
"""

import dataclasses
import enum
import os
import re
import shlex
from typing import Dict, List, Optional, Sequence, Tuple

from heapbench.measure import process

GCC_EDGE = re.compile(r"optimized:\s+Inlin(?:ed|ing) (?P<callee>.+?)/(?P<callee_id>\d+) into "
                      r"(?P<caller>.+?)/(?P<caller_id>\d+)(?: which|\.)")
CLANG_EDGE = re.compile(r"remark: '(?P<callee>[^']+)' inlined into '(?P<caller>[^']+)'")
CLASS_MERGE_GCC = "LeftistHeap::Merge("
CLASS_MERGE_MANGLED = "_ZN11LeftistHeap5MergeES_S_"
MAIN_GCC = ("int main()", "main")


class Family(str, enum.Enum):
    GCC = "GCC"
    CLANG = "Clang"


class ReportError(Exception):
    """The compiler's report could not be made."""


@dataclasses.dataclass(frozen=True)
class Levels:
    """Levels of LeftistHeap::Merge the compiler expanded."""

    in_main: Tuple[int, ...]  # for each call of Merge expanded into main, the levels under it
    in_merge: int  # extra levels inside the out-of-line Merge: each call runs 1 + these


def family(version_line: str) -> Family:
    return Family.CLANG if "clang" in version_line.lower() else Family.GCC


def report_flag(which: Family) -> List[str]:
    return ["-Rpass=inline"] if which is Family.CLANG else ["-fopt-info-inline-optimized"]


def _gcc_levels(text: str) -> Levels:
    parent: Dict[str, str] = {}
    name: Dict[str, str] = {}
    for match in GCC_EDGE.finditer(text):
        parent[match.group("callee_id")] = match.group("caller_id")
        name[match.group("callee_id")] = match.group("callee")
        name.setdefault(match.group("caller_id"), match.group("caller"))

    def is_merge(node: str) -> bool:
        return CLASS_MERGE_GCC in name.get(node, "")

    def in_main(node: Optional[str]) -> bool:
        while node is not None:
            if name.get(node, "") in MAIN_GCC:
                return True
            node = parent.get(node)
        return False

    deepest: Dict[str, int] = {}  # the copy expanded where main calls Merge -> its chain's levels
    in_merge = 0
    for node in name:
        if not is_merge(node) or node not in parent:
            continue
        chain = [node]  # the copy, then each copy of Merge it was expanded into
        while chain[-1] in parent and is_merge(parent[chain[-1]]):
            chain.append(parent[chain[-1]])
        caller = parent.get(chain[-1])
        if caller is None:  # expanded into the out-of-line Merge itself
            in_merge = max(in_merge, len(chain) - 1)
        elif in_main(caller):
            deepest[chain[-1]] = max(deepest.get(chain[-1], 0), len(chain))
    return Levels(in_main=tuple(deepest[top] for top in sorted(deepest, key=int)),
                  in_merge=in_merge)


def _clang_levels(text: str) -> Levels:
    into_main = into_merge = 0
    for match in CLANG_EDGE.finditer(text):
        if match.group("callee") != CLASS_MERGE_MANGLED:
            continue
        if match.group("caller") == "main":
            into_main += 1
        elif match.group("caller") == CLASS_MERGE_MANGLED:
            into_merge += 1
    return Levels(in_main=(1,) * into_main, in_merge=into_merge)


def levels(text: str, which: Family) -> Levels:
    """The levels of Merge that the report `text` of compiler `which` says it expanded."""
    return _clang_levels(text) if which is Family.CLANG else _gcc_levels(text)


def report_command(command: str, which: Family) -> List[str]:
    """A compile command of compile_commands.json, made to write its report
    and no object file."""
    words = shlex.split(command)
    if "-o" in words:
        at = words.index("-o")
        words[at + 1] = os.devnull
    return words + report_flag(which)


def compile_command(source_suffix: str, entries: Sequence[dict]) -> Optional[dict]:
    """The entry of compile_commands.json that builds the program of
    `source_suffix` itself (not a variant's object from the same source)."""
    for entry in entries:
        output = str(entry.get("output") or entry.get("command", ""))
        if entry.get("file", "").endswith(source_suffix) and "variants/" not in output:
            return entry
    return None


def merge_levels(entry: dict, version_line: str) -> Levels:
    """The levels of Merge the compiler expanded in the program that
    `entry` (of compile_commands.json) compiles."""
    which = family(version_line)
    status, output = process.run_tool(report_command(entry["command"], which),
                                      cwd=entry.get("directory"))
    if status != 0:
        raise ReportError("the inlining report could not be made: %s" % output[-400:])
    return levels(output, which)
