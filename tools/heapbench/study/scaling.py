"""The scaling benchmark's results: reading its JSON, the Markdown table and
the figure (nanoseconds per operation against the heap's size)."""

import collections
import math

from heapbench.output import export, tables
from heapbench.output.plot import save
from heapbench.records import ranges

WORKLOADS = ("Insert", "DeleteMax", "Merge")
FLOOR = "Floor"
TIME_UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    """({workload: {heap: {n: row}}}, context) from a benchmark JSON. Each row
    carries the counters and ns_per_op; with --benchmark_repetitions,
    ns_per_op is the median of the repetitions and ns_min and ns_max their
    range, which tells a real bend in a curve from the noise of the machine.
    """
    document = export.parse(export.read_text(path))
    top = export.Reader(document, "")
    repetitions = collections.defaultdict(list)
    for index, row in enumerate(top.get("benchmarks", (list,))):
        where = "benchmarks[%d]" % index
        r = export.Reader(row, where)
        if r.get("error_occurred", (bool,), optional=True) or \
                r.get("run_type", (str,), optional=True) == "aggregate":
            continue
        unit = r.get("time_unit", (str,), optional=True, default="ns")
        if unit not in TIME_UNITS:
            raise export.ValidationError("%s.time_unit: %r, not one of %s"
                                         % (where, unit, ", ".join(TIME_UNITS)))
        run_name = r.get("run_name", (str,))
        parts = run_name.split("/")
        if len(parts) < 3 or not parts[2].isdigit() or int(parts[2]) < 1:
            raise export.ValidationError("%s.run_name: %r is not WORKLOAD/HEAP/N"
                                         % (where, run_name))
        ops = r.number("ops", maximum=ranges.MAX_INTEGER)
        if not ops > 0:
            raise export.ValidationError("%s.ops: %r, not above 0" % (where, ops))
        row = dict(row)
        # In its time unit: nanoseconds can run far past any count of seconds.
        real_time = r.number("real_time", maximum=ranges.MAX_INTEGER)
        row["ns_per_op"] = real_time * TIME_UNITS[unit] / ops
        repetitions[run_name].append(row)
    results = collections.defaultdict(lambda: collections.defaultdict(dict))
    for run_name, rows in repetitions.items():
        workload, heap, n = run_name.split("/")[:3]
        times = sorted(r["ns_per_op"] for r in rows)
        middle = len(times) // 2
        row = dict(rows[0])
        row["ns_per_op"] = (times[middle] if len(times) % 2
                            else (times[middle - 1] + times[middle]) / 2)
        row["ns_min"], row["ns_max"], row["repetitions"] = times[0], times[-1], len(times)
        results[workload][heap][int(n)] = row
    if not results:
        raise ValueError("no benchmark rows in %s" % path)
    return results, top.get("context", (dict,), optional=True, default={})


def size_label(n):
    return "2^%d" % round(math.log2(n))


def number(value):
    if value >= 1000:
        return "{:,.0f}".format(value)
    if value >= 100:
        return "%.0f" % value
    return "%.1f" % value


PROGRAMS_N = 1 << 20  # the benchmark programs' size: 1,000,000 keys, about 2^20


def markdown(results, context):
    sizes = sorted({n for heaps in results.values() for rows in heaps.values() for n in rows})
    shown = [n for n in sizes if round(math.log2(n)) % 4 == round(math.log2(sizes[0])) % 4]
    if sizes[-1] not in shown:
        shown.append(sizes[-1])
    out = ["Nanoseconds per operation (Merge: per merge of two heaps of n/2), the median of the "
           "repetitions. Measured %s on %s CPUs at %s MHz." % (
               context.get("date", "?"), context.get("num_cpus", "?"),
               context.get("mhz_per_cpu", "?")), ""]
    for workload in WORKLOADS + (FLOOR,):
        heaps = results.get(workload)
        if not heaps:
            continue
        counters = [c for c in ("merge_calls", "bytes_per_key")
                    if any(c in row for rows in heaps.values() for row in rows.values())]
        header = ["%s: heap" % workload] + [size_label(n) for n in shown]
        header += ["%s at %s" % (c, size_label(shown[-1])) for c in counters]
        table = []
        for heap in sorted(heaps, key=lambda h: heaps[h][max(heaps[h])]["ns_per_op"]):
            rows = heaps[heap]
            cells = [heap] + [number(rows[n]["ns_per_op"]) if n in rows else "-" for n in shown]
            largest = rows.get(shown[-1], {})
            cells += ["%.1f" % largest[c] if c in largest else "-" for c in counters]
            table.append(cells)
        out += tables.markdown(header, table)
        out.append("")
    return "\n".join(out)


def plot(results, context, path):
    from heapbench.output.matplotlib_env import pyplot
    plt = pyplot()

    workloads = [w for w in WORKLOADS if w in results]
    figure, axes = plt.subplots(1, len(workloads), figsize=(5.5 * len(workloads), 5))
    if len(workloads) == 1:
        axes = [axes]
    heaps = sorted({h for w in workloads for h in results[w]})
    colours = dict(zip(heaps, plt.get_cmap("tab10").colors))
    for axis, workload in zip(axes, workloads):
        for heap in heaps:
            rows = results[workload].get(heap)
            if not rows:
                continue
            sizes = sorted(rows)
            leftist = heap.startswith("leftist")
            medians = [rows[n]["ns_per_op"] for n in sizes]
            axis.plot(sizes, medians, "-o" if leftist else "-", ms=3, label=heap,
                      color=colours[heap], lw=2.2 if leftist else 1.3)
            # The repetitions' range: a bend narrower than it is noise.
            axis.fill_between(sizes, [rows[n].get("ns_min", rows[n]["ns_per_op"]) for n in sizes],
                              [rows[n].get("ns_max", rows[n]["ns_per_op"]) for n in sizes],
                              color=colours[heap], alpha=0.2, lw=0)
        floor = results.get(FLOOR, {}).get("new+delete")
        if floor and workload != "Merge":
            sizes = sorted(floor)
            axis.plot(sizes, [floor[n]["ns_per_op"] for n in sizes], "--", color="grey",
                      label="floor: new + delete")
        axis.axvline(PROGRAMS_N, color="black", ls=":", lw=1,
                     label="the programs' size, 1,000,000 (about 2^20)")
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        axis.set_xlabel("n (keys in the heap)")
        axis.set_ylabel("ns per operation" + (" (one merge of n/2 + n/2)" if workload == "Merge"
                                              else ""))
        axis.set_title(workload)
        axis.grid(True, which="both", alpha=0.25)
    # One legend for every panel, below them.
    handles, labels = axes[0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="lower center", ncol=min(5, len(labels)), fontsize=8)
    figure.suptitle("Heap cost against size (median of the repetitions, their range shaded); %s"
                    % context.get("date", ""))
    figure.tight_layout(rect=(0, 0.1, 1, 1))
    save(figure, path)
    plt.close(figure)
