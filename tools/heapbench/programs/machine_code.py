"""What a built program's machine code says, read from objdump's listing:
which functions each function calls or tail-calls, and each function's
instructions. Clones of a function ("[clone .isra.0]") are folded into it,
so that a question about Merge is asked of every copy the compiler made."""

import collections
import re
import subprocess
from typing import Dict, List, Optional, Set, Tuple

FUNCTION = re.compile(r"^[0-9a-f]+ <(?P<name>.+)>:$")
# A call, or a jump to the start of another function (a tail call).
BRANCH = re.compile(r"\s(?P<op>call|jmp)q?\s+(?:\*?0x)?[0-9a-f]+ <(?P<target>[^>]+)>")
CLONE = re.compile(r"( \[clone [^\]]+\])+$")
# An instruction line: address, colon, the instruction.
INSTRUCTION = re.compile(r"^\s+[0-9a-f]+:\s+(?P<text>(?P<mnemonic>[a-z][a-z0-9.]*).*)$")

NODE_MERGE = "Merge(Node*, Node*)"
CLASS_MERGE = "LeftistHeap::Merge(LeftistHeap, LeftistHeap)"

Graph = Dict[str, Set[str]]
Mnemonics = Dict[str, List[str]]


def base_name(symbol: str) -> str:
    """The function a symbol belongs to, without clone suffixes, offsets or @plt."""
    symbol = CLONE.sub("", symbol)
    symbol = re.sub(r"\+0x[0-9a-f]+$", "", symbol)
    symbol = CLONE.sub("", symbol)
    return symbol.split("@")[0]


def normalized(instruction: str) -> str:
    """An instruction without what moves with the code: absolute addresses of
    branch targets (their symbol and offset stay) and objdump's comments."""
    instruction = instruction.split("#")[0]
    instruction = re.sub(r"\b(?:0x)?[0-9a-f]+ <", "<", instruction)
    return " ".join(instruction.split())


def parse(listing: str, texts: Optional[Dict[str, List[str]]] = None) -> Tuple[Graph, Mnemonics]:
    """(call graph, mnemonics) of objdump -d -C's `listing`: each function
    mapped to the set of functions it branches to, and to the list of its
    instructions' mnemonics. `texts`, a dict when given, receives each
    function's normalized instructions."""
    graph: Graph = collections.defaultdict(set)
    mnemonics: Mnemonics = collections.defaultdict(list)
    current = None
    for line in listing.splitlines():
        function = FUNCTION.match(line)
        if function:
            current = base_name(function.group("name"))
            continue
        if current is None:
            continue
        instruction = INSTRUCTION.match(line)
        if instruction:
            mnemonics[current].append(instruction.group("mnemonic"))
            if texts is not None:
                texts.setdefault(current, []).append(normalized(instruction.group("text")))
        branch = BRANCH.search(line)
        if not branch:
            continue
        target = branch.group("target")
        if branch.group("op") == "jmp" and "+0x" in target:
            continue  # a jump inside a function
        graph[current].add(base_name(target))
    return graph, mnemonics


def listing(objdump: str, program: str) -> str:
    return subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", program],
                          check=True, capture_output=True, text=True).stdout


def disassemble(objdump: str, program: str,
                texts: Optional[Dict[str, List[str]]] = None) -> Tuple[Graph, Mnemonics]:
    return parse(listing(objdump, program), texts)


def conditional_moves(mnemonics: Mnemonics, function: str) -> List[str]:
    return [m for m in mnemonics.get(function, []) if m.startswith("cmov")]


def clones_of(mnemonics: Mnemonics, name: str) -> List[str]:
    """The functions named `name` followed by a parameter list (every
    overload's and specialisation's body)."""
    return [f for f in mnemonics if f == name or f.startswith(name + "(")]


def named(graph_targets: Set[str], name: str) -> Set[str]:
    """The targets whose name is `name` followed by its parameter list."""
    return {t for t in graph_targets if t == name or t.startswith(name + "(")}
