"""The scaling benchmark's results: reading its JSON, the Markdown table and
the figure (nanoseconds per operation against the heap's size)."""

import collections
import json
import math

from heapbench.plot import save

WORKLOADS = ("Insert", "DeleteMax", "Merge")
FLOOR = "Floor"
TIME_UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    """{workload: {heap: {n: row}}} from a benchmark JSON, where each row carries
    ns_per_op and the counters; plus the complexity fits and the context.

    With --benchmark_repetitions, the median of the repetitions stands for
    each benchmark; otherwise its one run does.
    """
    with open(path) as f:
        document = json.load(f)
    runs = {}
    medians = {}
    fits = {}
    for row in document.get("benchmarks", []):
        if row.get("error_occurred"):
            continue
        if row.get("run_type") == "aggregate":
            if row.get("aggregate_name") == "median":
                medians[row["run_name"]] = row
            elif row.get("aggregate_name") == "BigO":
                workload, heap = row["name"].split("/")[:2]
                fits[(workload, heap)] = row.get("big_o")
            continue
        runs.setdefault(row["run_name"], row)
    runs.update(medians)
    results = collections.defaultdict(lambda: collections.defaultdict(dict))
    for run_name, row in runs.items():
        workload, heap, n = run_name.split("/")[:3]
        row = dict(row)
        row["ns_per_op"] = row["real_time"] * TIME_UNITS[row.get("time_unit", "ns")] / row["ops"]
        results[workload][heap][int(n)] = row
    if not results:
        raise ValueError("no benchmark rows in %s" % path)
    return results, fits, document.get("context", {})


def size_label(n):
    return "2^%d" % round(math.log2(n))


def number(value):
    if value >= 1000:
        return "{:,.0f}".format(value)
    if value >= 100:
        return "%.0f" % value
    return "%.1f" % value


def markdown(results, fits, context):
    sizes = sorted({n for heaps in results.values() for rows in heaps.values() for n in rows})
    shown = [n for n in sizes if round(math.log2(n)) % 4 == round(math.log2(sizes[0])) % 4]
    if sizes[-1] not in shown:
        shown.append(sizes[-1])
    out = ["Nanoseconds per operation (Merge: per merge of two heaps of n/2). Measured %s on %s "
           "CPUs at %s MHz." % (context.get("date", "?"), context.get("num_cpus", "?"),
                               context.get("mhz_per_cpu", "?")), ""]
    for workload in WORKLOADS + (FLOOR,):
        heaps = results.get(workload)
        if not heaps:
            continue
        counters = [c for c in ("merge_calls", "bytes_per_key")
                    if any(c in row for rows in heaps.values() for row in rows.values())]
        header = ["%s: heap" % workload] + [size_label(n) for n in shown] + ["fit"]
        header += ["%s at %s" % (c, size_label(shown[-1])) for c in counters]
        out.append("| " + " | ".join(header) + " |")
        out.append("|" + "---|" * len(header))
        for heap in sorted(heaps, key=lambda h: heaps[h][max(heaps[h])]["ns_per_op"]):
            rows = heaps[heap]
            cells = [heap] + [number(rows[n]["ns_per_op"]) if n in rows else "-" for n in shown]
            cells.append(fits.get((workload, heap)) or "-")
            largest = rows.get(shown[-1], {})
            cells += ["%.1f" % largest[c] if c in largest else "-" for c in counters]
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
    return "\n".join(out)


def plot(results, context, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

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
            style = "-o" if heap.startswith("leftist") else "-"
            axis.plot(sizes, [rows[n]["ns_per_op"] for n in sizes], style, ms=3, label=heap,
                      color=colours[heap], lw=2.2 if heap.startswith("leftist") else 1.3)
        floor = results.get(FLOOR, {}).get("new+delete")
        if floor and workload != "Merge":
            sizes = sorted(floor)
            axis.plot(sizes, [floor[n]["ns_per_op"] for n in sizes], "--", color="grey",
                      label="floor: new + delete")
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        axis.set_xlabel("n (keys in the heap)")
        axis.set_ylabel("ns per operation" + (" (one merge of n/2 + n/2)" if workload == "Merge"
                                              else ""))
        axis.set_title(workload)
        axis.grid(True, which="both", alpha=0.25)
    axes[0].legend(fontsize=8)
    figure.suptitle("Heap cost against size; %s" % context.get("date", ""))
    figure.tight_layout()
    save(figure, path)
    plt.close(figure)
