"""Saving a comparison after every run in time independent of the runs
already saved.

The --json file is written whole (through heapbench.records.files) when the
comparison starts, whenever more than its runs changed, and at the end.
In between, each completed run is appended as one line to a journal beside
it, ".NAME.journal", whose first line names the document it belongs to (its
"created" stamp). The reader (export.read_json) adds the journal's complete
lines to the file's runs, so the file loads with every completed run after
any interruption; a line cut short by the interruption is not a run and is
left out. The journal is removed once the whole file has been written.

A study keeps its file the same way, a line for each stage of a pair
(heapbench.study.saving); both write through Lines and read through entries.
"""

import dataclasses
import json
import os
from typing import Any, Callable, Dict, Iterable, List, Optional, TextIO, Tuple

from heapbench.records import files
from heapbench.records.model import Document, Run


def journal_path(path: str) -> str:
    folder, name = os.path.split(os.path.realpath(path))
    return os.path.join(folder, ".%s.journal" % name)


class Lines:
    """The journal beside `path`, written a line at a time: a header line
    when it is opened, then each entry appended; let go (removed) once the
    whole file holds what it held."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.handle: Optional[TextIO] = None

    def open(self, header: Dict[str, Any]) -> None:
        self.handle = open_journal(self.path, header)

    def append(self, entries: Iterable[Any]) -> None:
        """Writes each entry as a line; OSError when it cannot."""
        assert self.handle is not None, "a journal is opened before it is appended to"
        for entry in entries:
            self.handle.write(json.dumps(entry, allow_nan=False) + "\n")
        self.handle.flush()

    def close(self, remove: bool = False) -> None:
        if self.handle is not None:
            self.handle.close()
            self.handle = None
        if remove:
            try:
                os.unlink(journal_path(self.path))
            except FileNotFoundError:
                pass


class Journal:
    def __init__(self, path: str, to_json: Callable[..., str]) -> None:
        self.path = path
        self.to_json = to_json  # the document as the file's text
        self.saved: Optional[int] = None  # how many runs the file or the journal holds
        self.lines = Lines(path)

    def save(self, document: Document, whole: bool = False) -> None:
        """Saves `document`: whole the first time or when `whole`, otherwise
        by appending its new runs to the journal. OSError when it cannot."""
        if self.saved is None or whole:
            self.rewrite(document)
            return
        if self.lines.handle is None:
            self.lines.open({"journal_of": document.created})
        self.lines.append(dict(dataclasses.asdict(run), stdout=run.output())
                          for run in document.runs[self.saved:])
        self.saved = len(document.runs)

    def rewrite(self, document: Document, analysis: object = None) -> None:
        """Writes the whole file, then lets the journal go."""
        files.write(self.path, self.to_json(document, analysis))
        self.saved = len(document.runs)
        self.close(remove=True)

    def close(self, remove: bool = False) -> None:
        self.lines.close(remove)


def open_journal(path: str, header: Dict[str, Any]) -> TextIO:
    """A new journal beside `path`, its first line `header`, which names by
    "journal_of" the file's "created" stamp. OSError when it cannot be had."""
    handle = files.new_for_appending(journal_path(path))
    try:
        handle.write(json.dumps(header, allow_nan=False) + "\n")
        handle.flush()
    except BaseException:
        handle.close()
        raise
    return handle


def entries(path: str, created: Optional[str], digest: Optional[Any] = None
            ) -> Optional[Tuple[Dict[str, Any], List[Any]]]:
    """The header and the complete lines of the journal beside `path` that
    belongs to the file created at `created`; None when there is none. The
    lines end at the first that is cut short or not JSON: nothing after an
    interrupted write is taken for a save. `digest`, a hashlib object,
    where given, is updated with the lines taken, each with its newline."""
    try:
        raw = files.read_regular(journal_path(path))
    except OSError:
        return None
    lines = raw.split(b"\n")
    found: List[Any] = []
    taken: List[bytes] = []
    header: Optional[Dict[str, Any]] = None
    for number, line in enumerate(lines[:-1]):  # the last is cut short, or empty
        try:
            entry = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            break
        taken.append(line + b"\n")
        if number == 0:
            if not isinstance(entry, dict) or entry.get("journal_of") != created:
                return None  # another file's
            header = entry
            continue
        found.append(entry)
    if header is None:
        return None
    if digest is not None:
        for line in taken:
            digest.update(line)
    return header, found


def journal_runs(path: str, created: str) -> List[Run]:
    """The run objects in the journal beside `path` that belongs to the
    document created at `created`; [] when there is none."""
    found = entries(path, created)
    return found[1] if found is not None else []
