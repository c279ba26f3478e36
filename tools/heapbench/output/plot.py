"""The comparison's figure: each program's distribution per phase, and the
per-round ratio B/A in run order, which is what the verdict rests on.
matplotlib must be importable (see matplotlib_env)."""

import math
import os

from heapbench.output import render
from heapbench.records import files
from heapbench.statistics import stats


# A figure's colours: its lines, marks and their antialiased edges fit a
# palette of this many, at a third of the bytes of full colour in git.
PALETTE_COLOURS = 256


def save(figure, path):
    """Saves a figure through the one writer of files; a PNG drawn by Agg
    and packed with a palette of its own by Pillow (which matplotlib needs
    anyway), so that the same figure gives the same bytes whatever version
    stamp matplotlib would write in it."""
    kind = os.path.splitext(path)[1].lstrip(".").lower()
    if kind != "png":
        files.write(path, None, write_to=lambda f: figure.savefig(f, format=kind))
        return
    from PIL import Image
    figure.canvas.draw()
    size = figure.canvas.get_width_height()
    drawn = Image.frombuffer("RGBA", size, bytes(figure.canvas.buffer_rgba()), "raw", "RGBA", 0, 1)
    packed = drawn.convert("RGB").quantize(PALETTE_COLOURS, method=Image.Quantize.MEDIANCUT,
                                           dither=Image.Dither.NONE)
    files.write(path, None, write_to=lambda f: packed.save(f, format="png", optimize=True))


def plot(document, analysis, path):
    from heapbench.output.matplotlib_env import pyplot
    plt = pyplot()
    from matplotlib.ticker import MaxNLocator

    pairs = stats.paired_rounds(document.runs)
    margin = document.settings.margin_percent / 100
    phases = list(analysis.phases)
    figure, axes = plt.subplots(2, len(phases), figsize=(4.2 * len(phases), 8.5),
                                squeeze=False)
    for column, phase in enumerate(phases):
        axis = axes[0][column]
        series = [[1000 * pair[i].seconds(phase) for pair in pairs] for i in range(2)]
        axis.boxplot(series, widths=0.5, showfliers=False)
        for i, values in enumerate(series):
            flagged = set(stats.outliers(values))
            for j, value in enumerate(values):
                x = i + 1 + 0.18 * ((j % 7) - 3) / 3
                axis.plot(x, value, "o", ms=4, alpha=0.7,
                          color="tab:red" if j in flagged else ("tab:blue", "tab:orange")[i])
        axis.set_xticks([1, 2])
        axis.set_xticklabels(["A: " + os.path.basename(document.programs["A"]),
                              "B: " + os.path.basename(document.programs["B"])], fontsize=8)
        axis.set_title(phase)
        axis.set_ylabel("ms per run")
        axis.grid(axis="y", alpha=0.3)

        axis = axes[1][column]
        ratio = analysis.phases[phase].ratio
        rounds = [a.round for a, _ in pairs]
        ratios = [b.seconds(phase) / a.seconds(phase) if a.seconds(phase) > 0 else math.nan
                  for a, b in pairs]
        axis.axhspan(1 - margin, 1 + margin, color="grey", alpha=0.15,
                     label="margin ±%g%%" % (100 * margin))
        axis.axhline(1, color="grey", lw=0.8)
        if ratio.n and math.isfinite(ratio.low) and math.isfinite(ratio.high):
            axis.axhspan(ratio.low, ratio.high, color="tab:green", alpha=0.2,
                         label="%s interval %s" % (render.percent(ratio.confidence),
                                                   render.bounds(ratio, "")))
        if ratio.n:
            axis.axhline(ratio.median, color="tab:green", lw=1.5,
                         label="median %.3f" % ratio.median)
        axis.plot(rounds, ratios, "o-", ms=3, lw=0.8, color="tab:purple", label="round")
        axis.xaxis.set_major_locator(MaxNLocator(integer=True))
        axis.set_xlabel("round (run order)")
        axis.set_ylabel("B/A")
        axis.set_title("%s: B/A per round" % phase)
        axis.grid(alpha=0.3)
        axis.legend(fontsize=7, loc="best")
    figure.suptitle("%d rounds: one point per run (red: flagged outlier), and the paired ratio"
                    % len(pairs))
    figure.tight_layout()
    save(figure, path)
    plt.close(figure)
