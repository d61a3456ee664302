"""Turns the measurements into bench/results/latest.md (tables) and latest.png (one bar chart per
workload).

Every number is a median over the rounds. The ratios are taken round by round, against the
synchronous loop and against the fastest peer (aiofiles, anyio, aiofile in both of its
configurations, to_thread) on the same event loop in the same round, and then their median is
reported.
"""

import json
import os
import sys
from collections import defaultdict
from statistics import median

import peers
import workloads

COLORS = {
    "vorrel-io_uring": "#c0392b",
    "vorrel-thread_pool": "#e67e22",
    "aiofiles": "#2980b9",
    "anyio": "#8e44ad",
    "aiofile": "#16a085",
    "aiofile-nosqpoll": "#27ae60",
    "to_thread": "#7f8c8d",
    "sync": "#2c3e50",
}


class Row:
    """One library on one loop in one workload, over the rounds."""

    def __init__(self, workload, library, loop):
        self.workload, self.library, self.loop = workload, library, loop
        self.rate = {}  # round -> ops/s
        self.cpu = {}  # round -> CPU seconds per operation
        self.vs_sync = []
        self.vs_peer = []

    @property
    def label(self):
        return self.library if self.loop == "-" else f"{self.library} / {self.loop}"

    def ops(self):
        return median(self.rate.values())


def _rows(records):
    rows = {}
    for r in records:
        key = (r["workload"], r["library"], r["loop"])
        row = rows.setdefault(key, Row(*key))
        row.rate[r["round"]] = r["ops"] / r["wall"]
        row.cpu[r["round"]] = r["cpu"] / r["ops"]
    for row in rows.values():
        for rnd, rate in row.rate.items():
            sync = rows.get((row.workload, "sync", "-"))
            if sync and rnd in sync.rate:
                row.vs_sync.append(rate / sync.rate[rnd])
            best = _best_peer_rate(rows, row.workload, row.loop, rnd)
            if best:
                row.vs_peer.append(rate / best[1])
    return rows


def _best_peer_rate(rows, workload, loop, rnd):
    """(label, ops/s) of the fastest peer on `loop` ("-": on any loop) in round `rnd`."""
    best = None
    for (w, lib, lp), row in rows.items():
        if w == workload and lib in peers.PEERS and (loop == "-" or lp == loop) and rnd in row.rate:
            if best is None or row.rate[rnd] > best[1]:
                best = (row.label, row.rate[rnd])
    return best


def _order(row):
    libs = peers.LIBRARIES
    return (libs.index(row.library) if row.library in libs else len(libs), row.loop)


def _short(x):
    for div, unit in ((1e6, "M"), (1e3, "k")):
        if x >= div:
            return f"{x / div:.3g}{unit}"
    return f"{x:.3g}"


def _fmt_rate(x):
    return f"{x:,.0f}" if x >= 100 else f"{x:,.1f}"


def _fmt_ratio(values):
    return f"{median(values):.2f}×" if values else "–"


def _table(header, lines):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---:" if i else "---" for i in range(len(header))) + "|"]
    out += ["| " + " | ".join(cells) + " |" for cells in lines]
    return out


# The goals the project holds itself to: (workload, library, what it is compared with, at least).
# "peer" is the fastest peer on the same loop in the same round; "sync" the synchronous loop; a
# library name is that library on the same loop; "cpu:<library>" compares CPU per operation
# (the ratio is the other library's CPU over this one's, so at least 0.5 means "within 2x").
# A workload key before the library ("open_read_close/vorrel-io_uring") compares across workloads.
_FAST_READS = ("rand4k_qd1", "rand4k_qd64", "seq1m", "open_read_close", "many_files")
TARGETS = (
    [(w, "vorrel-io_uring", "peer", 1.2) for w in ("open_read_close", "many_files")]
    + [(w, "vorrel-io_uring", "peer", 2.0) for w in ("rand4k_qd1", "rand4k_qd64")]
    + [("seq1m", "vorrel-io_uring", "sync", 0.9),
       ("write4k_qd16", "vorrel-io_uring", "peer", 2.0), ("write4k_qd16", "vorrel-io_uring", "sync", 0.5),
       ("randwrite4k_qd16", "vorrel-io_uring", "peer", 1.5)]
    + [(w, "vorrel-thread_pool", peer, 1.0) for w in _FAST_READS + ("write4k_qd16",)
       for peer in ("to_thread", "aiofiles")]
    + [(w, "vorrel-thread_pool", "cpu:vorrel-io_uring", 0.5) for w in _FAST_READS]
    + [("lines", "vorrel-io_uring", "sync", 0.25), ("lines", "vorrel-io_uring", "aiofiles", 20.0),
       ("whole_small", "vorrel-io_uring", "aiofiles", 5.0),
       ("whole_small", "vorrel-io_uring", "open_read_close/vorrel-io_uring", 1.0),
       ("read_loop", "vorrel-io_uring", "sync", 0.8)]
    + [(f"write_loop_{size}", "vorrel-io_uring", against, goal) for size in ("64k", "1m", "4m")
       for against, goal in (("aiofiles", 1.5), ("sync", 0.7))]
    + [("read_bytes_qd1", "vorrel-io_uring", "sync", 0.25), ("read_bytes_qd1", "vorrel-io_uring", "aiofiles", 10.0),
       ("read_bytes_qd64", "vorrel-io_uring", "sync", 0.5), ("stat_qd1", "vorrel-io_uring", "sync", 0.3),
       ("stat_qd64", "vorrel-io_uring", "sync", 0.5), ("stat_qd64", "vorrel-io_uring", "aiofiles", 10.0),
       ("save_cycle", "vorrel-io_uring", "peer", 5.0)]
    + [("open_read_qd200", "vorrel-thread_pool", "to_thread", 2.0)]
    + [("walk_100k", "vorrel-io_uring", against, 5.0) for against in ("aiofiles", "to_thread")]
    + [("read_many_1k", "vorrel-io_uring", "sync", 1.5), ("read_many_1k", "vorrel-io_uring", "peer", 20.0),
       ("stat_many_1k", "vorrel-io_uring", "sync", 1.0)]
)


def _target_ratios(rows, workload, library, loop, against):
    """The per-round ratios of one target on one loop (empty when something was not measured)."""
    row = rows.get((workload, library, loop))
    if row is None:
        return []
    if against == "peer":
        return list(row.vs_peer)
    if against == "sync":
        return list(row.vs_sync)
    metric = "rate"
    if against.startswith("cpu:"):
        metric, against = "cpu", against[4:]
    other_workload, _, other_library = against.rpartition("/")
    other = rows.get((other_workload or workload, other_library, loop))
    if other is None:
        return []
    mine, theirs = getattr(row, metric), getattr(other, metric)
    if metric == "cpu":
        return [theirs[r] / mine[r] for r in mine if r in theirs and mine[r]]
    return [mine[r] / theirs[r] for r in mine if r in theirs]


def targets_table(rows, keys, loops):
    lines = []
    for workload, library, against, goal in TARGETS:
        if workload not in keys:
            continue
        for loop in loops:
            ratios = _target_ratios(rows, workload, library, loop, against)
            if not ratios:
                continue
            value = median(ratios)
            what = against if not against.startswith("cpu:") else f"CPU/op of {against[4:]}"
            lines.append([workload, library.split("-", 1)[1], loop, f"≥ {goal:g}× {what}", f"{value:.2f}×",
                          "met" if value >= goal else "**not met**"])
    return _table(["workload", "vorrel backend", "loop", "target", "measured", ""], lines) if lines else []


def markdown(rows, machine, settings, descriptions, notes, problems, keys):
    titles = {w.key: w for w in workloads.WORKLOADS}
    sizes = {"seq1m": workloads.MIB, "stat_qd1": 0, "stat_qd64": 0, "stat_many_1k": 0, "walk_100k": 0,
             "write_loop_64k": 64 * 1024,
             "write_loop_1m": workloads.MIB, "write_loop_4m": 4 * workloads.MIB}
    out = ["# vorrel benchmark", ""]
    out += ["Produced by `bench/run.py`; how it measures is in `bench/README.md`. Every figure is the median "
            "over the rounds; ratios are taken within each round (against the synchronous loop, and against "
            "the fastest peer on the same event loop), then their median is shown.", ""]
    out += ["## Machine", ""] + [f"- **{k}**: {v}" for k, v in machine.items()] + [""]
    out += ["## Run", ""] + [f"- **{k}**: {v}" for k, v in settings.items()]
    out += [f"- **{lib}**: {descriptions[lib]}" for lib in peers.LIBRARIES if descriptions.get(lib)]
    out += [f"- {n}" for n in notes] + [""]

    loops = sorted({r.loop for r in rows.values() if r.loop != "-"})
    vorrels = [lib for lib in peers.LIBRARIES if lib.startswith("vorrel-") and any(r.library == lib for r in rows.values())]
    out += ["## Summary: vorrel against the fastest peer", ""]
    header = ["workload", "loop", "sync limit ops/s", "fastest peer", "its ops/s"]
    header += [f"{lib.split('-', 1)[1]} ops/s (× peer, × sync)" for lib in vorrels]
    lines = []
    for key in keys:
        sync = rows.get((key, "sync", "-"))
        for loop in loops:
            candidates = [r for r in rows.values() if r.workload == key and r.loop == loop and r.library in peers.PEERS]
            best = max(candidates, key=Row.ops, default=None)
            cells = [titles[key].key, loop, _fmt_rate(sync.ops()) if sync else "–",
                     best.library if best else "–", _fmt_rate(best.ops()) if best else "–"]
            for lib in vorrels:
                row = rows.get((key, lib, loop))
                cells.append(f"{_fmt_rate(row.ops())} ({_fmt_ratio(row.vs_peer)}, {_fmt_ratio(row.vs_sync)})" if row else "–")
            lines.append(cells)
    out += _table(header, lines) + [""]

    goals = targets_table(rows, keys, loops)
    if goals:
        out += ["## Targets", "", "The project's goals for this machine, each checked against this run "
                "(median of the per-round ratios).", ""] + goals + [""]

    for key in keys:
        w = titles[key]
        out += [f"## {w.key}: {w.title}", ""]
        header = ["library / loop", "ops/s", "MiB/s", "× sync", "× best peer", "CPU µs/op", "ops/s range (rounds)"]
        lines = []
        for row in sorted((r for r in rows.values() if r.workload == key), key=_order):
            rate = row.ops()
            lines.append([row.label if not row.library.startswith("vorrel") else f"**{row.label}**",
                          _fmt_rate(rate),
                          f"{rate * sizes.get(key, workloads.BLOCK) / workloads.MIB:,.0f}" if sizes.get(key, 1) else "–",
                          _fmt_ratio(row.vs_sync), _fmt_ratio(row.vs_peer),
                          f"{median(row.cpu.values()) * 1e6:,.1f}",
                          f"{_short(min(row.rate.values()))}–{_short(max(row.rate.values()))} ({len(row.rate)})"])
        out += _table(header, lines) if lines else ["(no results)"]
        out += [""]

    out += ["## Problems", ""]
    if problems:
        for p in problems:
            first, *rest = p.split("\n")
            out.append(f"- {first}")
            if rest:
                out += ["", "  ```"] + [f"  {line}" for line in rest] + ["  ```", ""]
    else:
        out.append("None: every run finished and every read and write was checked.")
    return "\n".join(out) + "\n"


def plot(rows, keys, path, machine):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch
    from matplotlib.ticker import FuncFormatter, NullFormatter

    titles = {w.key: w.title for w in workloads.WORKLOADS}
    cols = 3 if len(keys) > 2 else len(keys)
    nrows = (len(keys) + cols - 1) // cols
    fig, axes = plt.subplots(nrows, cols, figsize=(6.2 * cols, 4.6 * nrows), squeeze=False)
    for ax in axes.flat[len(keys):]:
        ax.set_visible(False)
    for ax, key in zip(axes.flat, keys):
        chosen = sorted((r for r in rows.values() if r.workload == key and r.library != "sync"), key=_order)
        chosen.reverse()  # first library at the top
        y = range(len(chosen))
        rates = [r.ops() for r in chosen]
        lows = [r.ops() - min(r.rate.values()) for r in chosen]
        highs = [max(r.rate.values()) - r.ops() for r in chosen]
        ax.barh(list(y), rates, xerr=[lows, highs], color=[COLORS.get(r.library, "grey") for r in chosen],
                edgecolor="white", error_kw={"elinewidth": 0.8, "capsize": 2})
        for bar_y, r in zip(y, chosen):
            if r.loop == "uvloop":
                ax.barh(bar_y, r.ops(), color="none", edgecolor="white", hatch="//", linewidth=0)
        ax.set_yticks(list(y))
        ax.set_yticklabels([r.label for r in chosen], fontsize=8)
        for bar_y, r in zip(y, chosen):  # the median, written past the error bar
            ax.text(max(r.rate.values()) * 1.12, bar_y, _short(r.ops()), va="center", fontsize=7)
        sync = rows.get((key, "sync", "-"))
        if sync:
            ax.axvline(sync.ops(), color=COLORS["sync"], linestyle="--", linewidth=1.2)
            ax.text(sync.ops() / 1.06, -0.45, f"sync limit {_short(sync.ops())}", fontsize=7,
                    color=COLORS["sync"], ha="right", va="center")
        # A log scale: the synchronous loop is often an order of magnitude ahead of everyone.
        ax.set_xscale("log")
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: _short(v)))
        ax.xaxis.set_minor_formatter(NullFormatter())
        top = max([max(r.rate.values()) for r in chosen] + ([sync.ops()] if sync else []) + [1])
        ax.set_xlim(min(rates + [top]) / 3, top * 2.5)
        ax.set_ylim(-0.8, len(chosen) - 0.5)
        ax.set_title(titles[key], fontsize=10)
        ax.set_xlabel("operations per second (log scale; median, bars: min–max)", fontsize=8)
        ax.tick_params(axis="x", labelsize=8)
        ax.grid(axis="x", alpha=0.3)
    handles = [Patch(color=COLORS[lib], label=lib) for lib in peers.LIBRARIES if lib != "sync"]
    handles.append(Patch(facecolor="grey", edgecolor="white", hatch="//", label="on uvloop"))
    fig.legend(handles=handles, loc="lower center", ncol=len(handles), fontsize=9, frameon=False)
    fig.suptitle(f"vorrel benchmark — {machine['CPU']}, {machine['cores'].split(',')[0]}, {machine['kernel']}, "
                 f"{machine['Python']}", fontsize=11)
    fig.tight_layout(rect=(0, 0.04, 1, 0.96))
    fig.savefig(path, dpi=100)
    plt.close(fig)


def write(out_dir, records, machine, settings, descriptions, notes, problems, keys):
    """Writes latest.md and latest.png into `out_dir`, with the raw measurements in latest.json
    (from which `python bench/report.py` redraws both); returns the paths of the first two."""
    raw = dict(records=records, machine=machine, settings=settings, descriptions=descriptions,
               notes=notes, problems=problems, keys=keys)
    with open(os.path.join(out_dir, "latest.json"), "w") as f:
        json.dump(raw, f, indent=1)
    rows = _rows(records)
    keys = [k for k in keys if any(r.workload == k for r in rows.values())] or list(keys)
    md_path = os.path.join(out_dir, "latest.md")
    png_path = os.path.join(out_dir, "latest.png")
    with open(md_path + ".tmp", "w") as f:
        f.write(markdown(rows, machine, settings, descriptions, notes, problems, keys))
    os.replace(md_path + ".tmp", md_path)
    plot(rows, keys, png_path, machine)
    return md_path, png_path


if __name__ == "__main__":
    # Redraws the report from the raw measurements of the last run.
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "results", "latest.json")
    with open(source) as f:
        raw = json.load(f)
    print(*write(os.path.dirname(os.path.abspath(source)), **raw))
