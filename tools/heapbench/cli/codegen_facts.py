"""The command line of codegen_facts.py: builds each compiler setting,
makes its facts (heapbench.study.codegen_facts) and writes them, or with
--check makes them again and compares them with a committed file."""

import concurrent.futures
import datetime
import os
import shutil
import sys

from heapbench.cli import arguments
from heapbench.measure import counts
from heapbench.programs import build
from heapbench.records import files, json_text
from heapbench.study import codegen_facts as facts
from heapbench.study.design import SETTINGS

DEFAULT_FILE = os.path.join("bench", "results", "codegen.json")
SKIP = 77  # as CTest reads a test that could not run


def say(text):
    print("codegen_facts: %s" % text, file=sys.stderr, flush=True)


def parse(argv):
    parser = arguments.Parser(
        prog="codegen_facts.py", one_line=True,
        description="What each compiler setting does to the two heaps, without timing: the "
                    "branch pin, the levels of Merge expanded, exact counts per phase and the "
                    "ladder's identical steps.")
    parser.add_argument("--settings", nargs="+", choices=SETTINGS,
                        help="the settings to build and describe (default: every one whose "
                             "compiler is installed); the file's other settings are kept")
    parser.add_argument("--out", default=os.path.join(build.ROOT, DEFAULT_FILE),
                        help="the facts file to write (default: %s)" % DEFAULT_FILE)
    parser.add_argument("--check", metavar="FACTS.json",
                        help="write nothing: make the facts of every setting of FACTS.json "
                             "whose compiler is installed, and exit 1 where one differs")
    parser.add_argument("--objdump", default="objdump", help="the objdump to read programs with")
    return parser, parser.parse_args(argv)


def make(settings, objdump):
    """{setting: facts}, each setting built first; FactsError or
    build.BuildFailed when one cannot be made."""
    for setting in settings:
        say("building %s" % setting)
        build.preset_targets(setting)
    clock = build.fixed_clock()
    workers = max(1, min(len(settings), os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        found = dict(zip(settings, pool.map(
            lambda setting: facts.setting_facts(build.ROOT, setting, clock, objdump), settings)))
    return found


def check(path, objdump):
    try:
        committed = facts.read(path)["settings"]
    except (OSError, ValueError) as error:
        print("cannot read %s: %s" % (path, error))
        return 2
    missing = [s for s in SETTINGS if s not in committed]
    here = [s for s in committed if s in SETTINGS and facts.installed(s)]
    status = 0
    for setting in missing:
        print("%s: not in %s: run python3 tools/codegen_facts.py" % (setting, path))
        status = 1
    for setting in committed:
        if setting not in SETTINGS:
            print("%s: in %s but no setting of CMakePresets.json" % (setting, path))
            status = 1
        elif setting not in here:
            print("skipped: %s: %s is not installed" % (setting, facts.compiler_of(setting)))
    if not here:
        print("SKIPPED: no compiler of %s is installed" % path)
        return status or SKIP
    for setting, found in make(here, objdump).items():
        changed = facts.differences(committed[setting], found)
        if changed:
            status = 1
            print("%s differs from %s (made again: python3 tools/codegen_facts.py):" % (
                setting, path))
            for line in changed:
                print("  " + line)
        else:
            print("%s: as committed" % setting)
    return status


def missing_tool(objdump):
    """The one line naming a tool the facts need that is not installed, or None."""
    if shutil.which(objdump) is None:
        return "%s is not installed (Debian: apt-get install binutils)" % objdump
    return counts.valgrind_missing()


def main(argv=None):
    parser, args = parse(argv)
    try:
        if args.check:
            if missing_tool(args.objdump):
                parser.error(missing_tool(args.objdump))
            return check(args.check, args.objdump)
        with files.Outputs({"--out": args.out}):
            settings = args.settings or [s for s in SETTINGS if facts.installed(s)]
            absent = ["%s for %s" % (facts.compiler_of(s), s) for s in settings
                      if not facts.installed(s)]
            if missing_tool(args.objdump) or absent or not settings:
                say(missing_tool(args.objdump) or
                    "not installed: %s (Debian's archive has each: apt-get install g++-11 "
                    "clang-13 clang-15 clang-16 clang-19)" % (", ".join(absent) or "any compiler"))
                return 2
            for setting in SETTINGS:
                if args.settings is None and setting not in settings:
                    say("skipped: %s: %s is not installed" % (setting, facts.compiler_of(setting)))
            kept = facts.read(args.out)["settings"] if os.path.exists(args.out) else {}
            kept.update(make(settings, args.objdump))
            created = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
            files.write(args.out, json_text.dumps(facts.document(
                created, {s: kept[s] for s in SETTINGS if s in kept})))
    except (facts.FactsError, build.BuildFailed, build.MissingTool, ValueError) as error:
        say(str(error))
        return 1
    except OSError as error:
        say("not written: %s" % error)
        return 2 if isinstance(error, files.OutputError) else 1
    say("wrote %s" % args.out)
    return 0
