"""Whether the pages are current without making them again.

Making the pages reads every committed study's runs: about a minute. So when
results_page.py writes them it also writes a stamp beside them: the SHA-256
of the code that made them, of every file they were made from, and of each
page as written. The pages are a function of those inputs and that code
alone, so while all three digests hold, the pages are what making them again
would give, and the check need only hash files (well under a second). Where
any digest differs (the code, a result, a page edited by hand, a stamp that
is not one), nothing is taken from the stamp: the pages are made again and
compared, as they would be without it.
"""

import hashlib
import os
import platform

from heapbench.output import export
from heapbench.records import files, json_text

SCHEMA = "heap-pages-stamp/1"
STAMP = os.path.join("docs", "pages-stamp.json")
# What the pages are made from: the committed results, the presets the
# compilers' table names, and the code under tools/.
INPUTS = (os.path.join("bench", "results"), "CMakePresets.json")
CODE = os.path.join("tools", "heapbench")


def _tree_digest(root, tops, suffix=""):
    """One SHA-256 over every regular file under `tops` (files or folders of
    `root`) whose name ends in `suffix`: each one's path from `root` and the
    digest of its bytes, in the order of their paths."""
    names = []
    for top in tops:
        full = os.path.join(root, top)
        if os.path.isfile(full):
            names.append(top)
            continue
        for folder, subfolders, found in os.walk(full):
            subfolders[:] = sorted(n for n in subfolders if n != "__pycache__")
            names += [os.path.relpath(os.path.join(folder, n), root) for n in found
                      if n.endswith(suffix) and not n.startswith(".")]
    whole = hashlib.sha256()
    for name in sorted(names):
        whole.update(b"%s\0%s\n" % (name.encode(), files.sha256(os.path.join(root, name))
                                    .encode()))
    return whole.hexdigest()


def code_digest(root):
    """The code that makes the pages, and the Python it runs under (its
    floating-point text and its statistics module are part of the pages)."""
    return hashlib.sha256(("%s\n%s" % (_tree_digest(root, [CODE], ".py"),
                                       ".".join(platform.python_version_tuple()[:2])))
                          .encode()).hexdigest()


def inputs_digest(root):
    return _tree_digest(root, INPUTS)


def text_digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def make(root, texts):
    """The stamp of the pages `texts` ({name: text}) made just now."""
    return {"schema": SCHEMA, "code": code_digest(root), "inputs": inputs_digest(root),
            "pages": {name: text_digest(text) for name, text in sorted(texts.items())}}


def to_json(stamp):
    return json_text.dumps(stamp)


def read(path):
    """The stamp at `path`, every field checked; ValueError (OSError) when it
    is not one (cannot be read)."""
    data = export.parse(export.read_text(path))
    r = export.Reader(data, "the pages' stamp")
    if r.get("schema", (str,)) != SCHEMA:
        raise export.ValidationError("the pages' stamp: schema %r, not %s"
                                     % (data["schema"], SCHEMA))
    for key in ("code", "inputs"):
        _hex(r.get(key, (str,)), key)
    pages = r.get("pages", (dict,))
    for name, digest in pages.items():
        if not isinstance(digest, str):
            raise export.ValidationError("the pages' stamp: pages.%s: expected a string" % name)
        _hex(digest, "pages.%s" % name)
    return data


def _hex(value, where):
    if len(value) != 64 or any(c not in "0123456789abcdef" for c in value):
        raise export.ValidationError("the pages' stamp: %s: %r is not a SHA-256 in hex"
                                     % (where, value))


def holds(root, names):
    """Whether the stamp in `root` vouches for the pages `names` as they
    stand: the same code, the same inputs, each page the text it was
    written with, and no page more or less. False for a stamp missing or
    not one."""
    try:
        stamp = read(os.path.join(root, STAMP))
    except (OSError, ValueError):
        return False
    if sorted(stamp["pages"]) != sorted(names):
        return False
    for name in names:
        try:
            current = files.read_regular(os.path.join(root, name))
        except OSError:
            return False
        if hashlib.sha256(current).hexdigest() != stamp["pages"][name]:
            return False
    return stamp["code"] == code_digest(root) and stamp["inputs"] == inputs_digest(root)
