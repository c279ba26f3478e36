"""Makes matplotlib importable for a tool that was asked to plot, and by
the same rule Dask distributed for a study run on a cluster.

Debian's python3-matplotlib and python3-distributed install for
/usr/bin/python3, which need not be the python3 first on PATH (a pyenv or
virtualenv one, say). A tool that needs them calls ensure_matplotlib() (or
ensure_modules()) before it does any work: where this interpreter cannot
import them and another python3 on the machine can, the tool is started
again, with the same arguments, under that one.
"""

import importlib
import os
import subprocess
import sys

CANDIDATES = ("/usr/bin/python3", "/usr/local/bin/python3")
_RESTARTED = "HEAP_TOOLS_RESTARTED_FOR_MATPLOTLIB"


def can_import(interpreter, modules=("matplotlib",)):
    probe = subprocess.run([interpreter, "-c", "import " + ", ".join(modules)],
                           capture_output=True)
    return probe.returncode == 0


def other_interpreters():
    own = os.path.realpath(sys.executable)
    return [c for c in CANDIDATES if os.path.exists(c) and os.path.realpath(c) != own]


def ensure_modules(modules):
    """True when every module of `modules` can be imported here. Otherwise,
    where another python3 on the machine can import them all, the tool is
    started again under it with the same arguments (and this returns
    nothing); else False. The one rule for every optional module a tool
    needs: matplotlib for figures, Dask distributed for a cluster."""
    try:
        for module in modules:
            importlib.import_module(module)
        return True
    except ImportError:
        pass
    if not os.environ.get(_RESTARTED):
        for interpreter in other_interpreters():
            if can_import(interpreter, modules):
                print("%s cannot import %s; running again under %s, which can"
                      % (sys.executable, " and ".join(modules), interpreter), file=sys.stderr)
                sys.stderr.flush()
                env = dict(os.environ, **{_RESTARTED: "1"})
                os.execve(interpreter, [interpreter] + sys.argv, env)
    return False


def ensure_matplotlib():
    """Returns None when matplotlib can be imported here, after restarting the
    tool under another interpreter if need be; otherwise a message saying why
    no plot can be made."""
    if ensure_modules(("matplotlib",)):
        return None
    return ("matplotlib cannot be imported by %s, nor by another python3 on this machine; "
            "install it (Debian: apt-get install python3-matplotlib, for /usr/bin/python3)"
            % sys.executable)


def available_anywhere():
    return any(can_import(i) for i in (sys.executable,) + tuple(other_interpreters()))


def pyplot():
    """matplotlib.pyplot, set up the one way every figure of the tools uses:
    no display, text in SVG kept as text, and every string drawn as written
    (no $...$ mathematics, whatever a program's or a file's name holds)."""
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text: searchable, and smaller
    matplotlib.rcParams["text.parse_math"] = False
    import matplotlib.pyplot as plt
    return plt
