"""The machine a comparison ran on, and the warnings its state calls for."""

import glob
import os
import platform
import re
import sys

from heapbench.records.model import Environment, LABELS

NOISY_SPREAD = 0.05  # MAD / median above which the machine looks noisy


def read_first(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def load_average():
    try:
        return list(os.getloadavg())
    except OSError:
        return None


def environment():
    cpuinfo = read_first("/proc/cpuinfo") or ""
    match = re.search(r"^model name\s*:\s*(.+)$", cpuinfo, re.M)
    return Environment(
        cpu_model=(match.group(1) if match else None) or platform.processor() or None,
        cores=os.cpu_count(),
        governor=read_first("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"),
        load_average=load_average(),
        platform=platform.platform(),
        python=sys.version.split()[0],
    )


def machine_identity():
    """What tells this machine, and this boot of it, from another: its boot
    id, its CPUs' microcode, the kernel, and each cache with the CPUs that
    share it. Two studies of one boot differ in none of these; two machines
    of one kind may differ in only the boot id."""
    cpuinfo = read_first("/proc/cpuinfo") or ""
    return {"boot_id": read_first("/proc/sys/kernel/random/boot_id"),
            **cpu_identity(cpuinfo),
            "kernel": platform.release() or None,
            "caches": cache_groups(),
            "damon": damon_state(),
            "transparent_hugepage": chosen(read_first(
                "/sys/kernel/mm/transparent_hugepage/enabled"))}


def chosen(setting):
    """The bracketed choice of a kernel setting such as "always [madvise]
    never", or None."""
    match = re.search(r"\[(\w+)\]", setting or "")
    return match.group(1) if match else None


def damon_state(root="/sys/kernel/mm/damon/admin/kdamonds"):
    """What the kernel's DAMON does, as "kdamond 0 on: paddr pageout": each
    monitoring thread's state, the address space it watches and its
    schemes' actions. A pageout scheme reclaims memory it sees as cold,
    which can move a program's pages between runs; it belongs to the
    machine, so a study records it and changes nothing. None where the
    machine has no DAMON."""
    if not os.path.isdir(root):
        return None
    found = []
    for kdamond in sorted(glob.glob(os.path.join(root, "[0-9]*"))):
        state = read_first(os.path.join(kdamond, "state")) or "?"
        contexts = []
        for context in sorted(glob.glob(os.path.join(kdamond, "contexts", "[0-9]*"))):
            actions = [read_first(os.path.join(scheme, "action")) or "?" for scheme in
                       sorted(glob.glob(os.path.join(context, "schemes", "[0-9]*")))]
            contexts.append(" ".join([read_first(os.path.join(context, "operations")) or "?"]
                                     + actions))
        found.append("kdamond %s %s%s" % (os.path.basename(kdamond), state,
                                          ": " + ", ".join(contexts) if contexts else ""))
    return "; ".join(found) or "no kdamond"


# What a virtual machine's model name ("AMD EPYC") leaves out: the host
# processor's generation, which sets what a conditional move costs against
# a branch (the pairs with conditional moves moved 18% from one boot to the
# next, the machine otherwise the same).
CPU_FIELDS = (("microcode", "microcode"), ("cpu_family", "cpu family"),
              ("cpu_model_number", "model"), ("cpu_stepping", "stepping"))


def cpu_identity(cpuinfo):
    """{field: its value in /proc/cpuinfo's first processor, or None}."""
    found = {}
    for key, name in CPU_FIELDS:
        match = re.search(r"^%s\s*:\s*(\S+)" % re.escape(name), cpuinfo, re.M)
        found[key] = match.group(1) if match else None
    return found


def cache_groups(root="/sys/devices/system/cpu"):
    """Each cache of the machine once, as "L3 Unified 32768K: CPUs 0-14"."""
    found = set()
    for index in glob.glob(os.path.join(root, "cpu[0-9]*", "cache", "index[0-9]*")):
        level, kind, size, shared = (read_first(os.path.join(index, name))
                                     for name in ("level", "type", "size", "shared_cpu_list"))
        if level and shared:
            found.add("L%s %s %s: CPUs %s" % (level, kind, size, shared))
    return sorted(found)


def warnings_for(document, analysis):
    """Signs that the machine was too noisy, or changed, for the figures to be trusted."""
    found = []
    cores = document.environment.cores or 1
    for when, load in (("before", document.environment.load_average),
                       ("after", document.load_average_after)):
        if load and load[0] > max(1.0, cores / 2):
            found.append("high load: 1-minute load average %.2f on %d cores (%s the runs)"
                         % (load[0], cores, when))
    for phase in analysis.phases:
        for label in LABELS:
            s = analysis.phases[phase].summary(label)
            if s.n >= 3 and s.median > 0 and s.mad / s.median > NOISY_SPREAD:
                found.append("wide spread: %s %s varies by %.1f%% (MAD / median)"
                             % (label, phase, 100 * s.mad / s.median))
    if analysis.drift:
        shifts = []
        for drift in analysis.drift:
            if drift.of_ratio:
                shifts.append("%s %.3f -> %.3f" % (drift.what, drift.first, drift.second))
            else:
                shifts.append("%s %.1f -> %.1f ms" % (drift.what, 1000 * drift.first,
                                                      1000 * drift.second))
        half = analysis.drift[0].rounds // 2
        found.append("drift: the machine changed during the run (median of the first %d rounds "
                     "-> the last %d): %s" % (half, half, "; ".join(shifts)))
    return found
