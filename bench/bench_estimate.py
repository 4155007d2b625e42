"""memory.peak, the example's estimate of a run's peak resident memory,
against the peak /usr/bin/time -v measures (maximum resident set size) of
the whole example, each run in a fresh process: generated data (--cells x
--genes) and files anndata wrote of negative-binomial counts (cells x stored
entries a cell x genes, obs columns batch and cell_type, so that the run does
its whole analysis), on 1 and 4 threads. A row's note gives both figures in
bytes, their ratio and the step running when the peak was reached (the
example's own step lines, the peak sampled every 20 ms).

Run alone it takes a selection of the grid and keeps the raw figures:

    python bench/bench_estimate.py [--grid small|large] [--threads 1 4] [--kinds generated files]
                                   [--cells FROM TO] [--skip done.json ...] [--out raw.json]
    python bench/bench_estimate.py --fit raw.json ...

`--fit` prints the raw figures as a table with memory.peak's estimates as
the module stands, and the constants of memory.py that minimise the largest
relative error over them (a linear programme; see `fit`), with each point's
error under those constants.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import datagen

here = pathlib.Path(__file__).resolve().parent
EXAMPLE = here.parent / "examples" / "pipeline.py"
PACKAGE = here.parent / "build" / "dev" / "package"

# (cells, genes) of generated data; (cells, entries a cell, genes) of files.
# Every point runs on each of THREADS; past 40,000 cells on the largest only
# (one thread there takes many minutes a run, for a peak within 3% of four
# threads' at 40,000).
GENERATED = [(300, 20_000), (2_000, 3_000), (5_000, 20_000), (5_000, 3_000), (20_000, 20_000),
             (20_000, 100_000), (50_000, 20_000), (50_000, 3_000), (100_000, 20_000), (200_000, 3_000)]
FILES = [(300, 10, 2_000), (300, 2_000, 25_000), (5_000, 10, 2_000), (5_000, 200, 12_000),
         (5_000, 2_000, 25_000), (40_000, 1_250, 12_000), (40_000, 10, 2_000), (40_000, 200, 25_000),
         (100_000, 1_520, 25_000), (200_000, 10, 2_000), (200_000, 200, 25_000),
         (200_000, 800, 25_000), (90_000, 20, 20_000), (150_000, 20, 20_000)]
SMALL = {"generated": [p for p in GENERATED if p[0] <= 20_000], "files": [p for p in FILES if p[0] <= 5_000]}
THREADS = (1, 4)
ONE_THREAD_UP_TO = 40_000
# 200,000 cells x 2,000 entries (400 M entries) are estimated at 7.4 GB,
# within the estimate's error of the 8 GB a process may take on the shared
# host, and their file takes its writer as much again: 800 entries a cell
# are the most measured there.
CPUS = "0-5"


def counts_file(path, cells, per_cell, genes, seed=0, types=10, batches=3, block=20_000):
    """An .h5ad file anndata writes: cells x genes CSR counts of datagen's
    shape, Poisson around `per_cell` distinct genes a cell, values 1 + NB(1.5,
    0.5), cell types raising programmes of their own genes, three batches;
    obs columns batch and cell_type. Returns its stored entries."""
    import anndata
    import pandas as pd
    import scipy.sparse as sp
    rng = np.random.default_rng(seed)
    base, _ = datagen.gene_weights(genes, rng)
    programme = rng.choice(types, genes)
    cell_type = datagen.skewed_labels(cells, types, rng, sigma=0.8)
    batch = datagen.skewed_labels(cells, batches, rng, sigma=0.3)
    weights = [base * np.where(programme == t, 6.0, 0.5) for t in range(types)]
    parts = []
    for lo in range(0, cells, block):
        hi = min(cells, lo + block)
        wanted = datagen._genes_wanted(hi - lo, rng, genes, per_cell)
        keys = np.concatenate([datagen._draw_keys(np.flatnonzero(cell_type[lo:hi] == t),
                                                  wanted[cell_type[lo:hi] == t], w / w.sum(), rng)
                               for t, w in enumerate(weights)])
        parts.append(datagen._csr_from_keys(keys, hi - lo, genes, datagen._nb_values(rng)))
        del keys
    X = sp.vstack(parts, format="csr")
    del parts
    obs = pd.DataFrame({"batch": pd.Categorical([f"b{b}" for b in batch]),
                        "cell_type": pd.Categorical([f"type{t}" for t in cell_type])},
                       index=[f"cell{i}" for i in range(cells)])
    var = pd.DataFrame(index=[f"MT-{j}" if j < 13 else f"G{j}" for j in range(genes)])
    anndata.AnnData(X=X, obs=obs, var=var).write_h5ad(path)
    return X.nnz


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def _hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
    except (OSError, StopIteration):
        return 0


def measured(argv, threads):
    """(peak resident bytes /usr/bin/time -v gives, wall seconds, the step
    running when the example's own process reached its peak) of one run;
    of a run that ran out of memory (a shallow file's graph past what the
    host holds, its line "out of memory ..."), (None, wall seconds, that
    line)."""
    env = dict(os.environ, PYTHONPATH=str(PACKAGE))
    with tempfile.TemporaryDirectory() as out:
        command = ["taskset", "-c", CPUS, "/usr/bin/time", "-v", sys.executable, "-P", str(EXAMPLE), *argv,
                   "--threads", str(threads), "--out", out]
        start = time.perf_counter()
        p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, bufsize=0)
        # A step's line is its name, printed as it starts, and its time once it ends.
        text, peak_step, best = [""], ["start"], [0]

        def follow():
            while chunk := os.read(p.stdout.fileno(), 65536):
                text[0] = (text[0] + chunk.decode(errors="replace"))[-100_000:]

        def running():
            """The step running, or "loading" before the first, "report" after the last."""
            if "\nReport" in text[0]:
                return "report"
            last = text[0].rsplit("\n", 1)[-1]
            return " ".join(last.split()[:5]) if last.startswith("  ") and not last.startswith("    ") else "loading"

        reader = threading.Thread(target=follow, daemon=True)
        reader.start()
        while p.poll() is None:
            for child in _children(p.pid):
                hwm = _hwm(child)
                if hwm > best[0]:
                    best[0], peak_step[0] = hwm, running()
            time.sleep(0.02)
        reader.join()
        err = p.stderr.read().decode(errors="replace")
        wall = time.perf_counter() - start
    line = next((line for line in err.splitlines() if line.startswith("pipeline.py: out of memory")), None)
    if p.returncode == 2 and line:
        return None, wall, line.removeprefix("pipeline.py: ")
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} on {threads} threads failed:\n{text[0][-1000:]}{err[-2000:]}")
    kb = next(int(line.split()[-1]) for line in err.splitlines() if "Maximum resident set size" in line)
    return kb * 1024, wall, peak_step[0]


def file_options(per_cell):
    """Quality control loose enough that sparse cells are analysed, not all
    filtered out."""
    return ["--batch-key", "batch", "--type-key", "cell_type", "--min-genes", str(min(200, per_cell // 2)),
            "--min-counts", str(min(500, per_cell // 2))]


def points(grid, threads, kinds=("generated", "files"), cells=(0, float("inf")), skip=()):
    """[(kind, sizes, threads)] of the grid, small first, but those in `skip`."""
    chosen = SMALL if grid == "small" else {"generated": GENERATED, "files": FILES}
    out = [(kind, p, T) for kind in kinds for p in chosen[kind] for T in threads
           if (p[0] <= ONE_THREAD_UP_TO or T == max(threads)) and cells[0] <= p[0] <= cells[1]
           and (kind, tuple(p), T) not in skip]
    return sorted(out, key=lambda x: (x[1][0] * (x[1][1] if x[0] == "files" else 3000), x[0], x[2]))


def measure_point(memory, kind, sizes, T, folder, repeats=1):
    """A raw record of one point: sizes, entries, estimate, measured peaks."""
    if kind == "generated":
        cells, genes = sizes
        argv = ["--cells", str(cells), "--genes", str(genes)]
        entries = round(cells * memory.entries_per_cell(genes))
        estimate = memory.peak(cells, genes)
    else:
        cells, per_cell, genes = sizes
        path = os.path.join(folder, f"counts_{cells}_{per_cell}_{genes}.h5ad")
        entries = counts_file(path, cells, per_cell, genes)
        argv = [path, *file_options(per_cell)]
        estimate = memory.peak(cells, genes, entries)
    runs = [measured(argv, T) for _ in range(repeats)]
    if kind == "files":
        os.remove(path)
    peaks = sorted(r[0] for r in runs) if all(r[0] is not None for r in runs) else None
    return dict(kind=kind, cells=cells, genes=genes, per_cell=sizes[1] if kind == "files" else None,
                entries=entries, threads=T, measured=int(np.median(peaks)) if peaks else None, runs=peaks,
                wall=float(np.median([r[1] for r in runs])), step=runs[0][2], estimate=int(estimate))


def case_name(r):
    if r["kind"] == "generated":
        return f"generated --cells {r['cells']:,} --genes {r['genes']:,}, {r['threads']} thr"
    return (f"file {r['cells']:,} cells x {r['per_cell']:,} entries a cell ({r['entries']:,}) x "
            f"{r['genes']:,} genes, {r['threads']} thr")


def estimate_case(report, grid="large", threads=THREADS, out=None, **only):
    """Every point of the grid as a row; the raw records, kept in `out` (a
    JSON file) when given, returned."""
    sys.path.insert(0, str(here.parent / "examples"))
    import memory
    records = []
    with tempfile.TemporaryDirectory() as folder:
        for kind, sizes, T in points(grid, threads, **only):
            # Small runs' peaks move by a few MB from run to run: their median of three.
            repeats = 3 if sizes[0] <= 5_000 else 1
            r = measure_point(memory, kind, sizes, T, folder, repeats)
            records.append(r)
            if r["measured"] is None:
                report.row(case_name(r), f"estimate {memory.shown(r['estimate'])}", r["wall"], "refused", None,
                           r["step"])
                continue
            ratio = r["estimate"] / r["measured"]
            report.row(case_name(r), f"estimate {memory.shown(r['estimate'])}", r["wall"],
                       f"measured {memory.shown(r['measured'])}", None,
                       f"estimate/measured {ratio:.3f}; peak {r['measured']:,} B"
                       f"{' (median of 3)' if repeats > 1 else ''}, in the step {r['step']}")
            if out:
                pathlib.Path(out).write_text(json.dumps(records, indent=1))
    ratios = [r["estimate"] / r["measured"] for r in records if r["measured"] is not None]
    worst_under, worst_over = min(ratios), max(ratios)
    report.row(f"all {len(records)} points", "worst under", 0, "worst over", None,
               f"estimate/measured from {worst_under:.3f} to {worst_over:.3f}")
    return records


def estimated(memory, r):
    """memory.peak's estimate of a record's run, as the module stands."""
    entries = r["entries"] if r["kind"] == "files" else None
    return memory.peak(r["cells"], r["genes"], entries)


def table(records, memory=None):
    """The raw figures as a Markdown table; the estimates memory.peak gives
    now, given the module, else those of the run."""
    lines = ["| kind | cells | genes | entries a cell | entries | threads | measured | estimate | ratio | step |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in records:
        if memory is not None:
            r = dict(r, estimate=estimated(memory, r))
        peak, ratio = ((f"{r['measured'] / 1e9:.3f}", f"{r['estimate'] / r['measured']:.3f}")
                       if r["measured"] is not None else ("-", "-"))
        lines.append(f"| {r['kind']} | {r['cells']:,} | {r['genes']:,} | {r['per_cell'] or '-'} | {r['entries']:,} | "
                     f"{r['threads']} | {peak} | {r['estimate'] / 1e9:.3f} | {ratio} | {r['step']} |")
    return "\n".join(lines)


# memory.peak's terms as functions of a record (their constants' names in
# memory.py), for the fit.
TERMS = {
    "BASE": lambda r: 1,
    "GENERATED": lambda r: (r["kind"] == "generated") * min(1, r["cells"] / _memory().GENERATED_CELLS),
    "PER_CELL": lambda r: r["cells"],
    "PER_ENTRY": lambda r: r["entries"],
    "PER_FIRST_ENTRY": lambda r: r["entries"] * min(1, _memory().FIRST_CELLS / r["cells"]),
    "PER_GATHERED_ENTRY": lambda r: r["entries"],
    "PER_GENE": lambda r: r["genes"],
}


def _memory():
    sys.path.insert(0, str(here.parent / "examples"))
    import memory
    return memory


# The steps memory.peak models apart, the example's step lines that fall in
# each, and the terms of each: the gathers of the filters (the counts held
# twice over), and the analysis after them (the dense genes of the
# components, the batch correction's hashing of its first cells, the
# layouts). Both share the terms in SHARED; the run's estimate is the larger.
PHASES = {"gathers": (("filter the cells", "drop the doublets", "read the file", "quality control"),
                      ("PER_GATHERED_ENTRY",)),
          "analysis": ((), ("PER_CELL", "PER_ENTRY", "PER_FIRST_ENTRY"))}
SHARED = ("BASE", "GENERATED", "PER_GENE")
# Constants held at least so: the tables of each cluster and sample per gene
# (marker genes, TMM), which the grid's genes leave too small to fit.
AT_LEAST = {"PER_GENE": 750}


def phase(r):
    """The phase of the step running at a record's peak (the analysis's where
    no other phase lists it)."""
    return next((p for p, (steps, _) in PHASES.items() if any(r["step"].startswith(s) for s in steps)),
                list(PHASES)[-1])


def phase_estimates(constants, r):
    return {p: sum(constants.get(k, 0) * TERMS[k](r) for k in SHARED + own) for p, (_, own) in PHASES.items()}


def fit(records):
    """memory.py's constants minimising the largest relative error over
    `records`, and that error: a linear programme, each phase's estimate
    linear in its constants, the run's the larger. Each record is held
    within the error by the phase its peak fell in, and no phase may
    estimate more than that error over it."""
    from scipy.optimize import linprog
    names = list(dict.fromkeys(SHARED + tuple(k for _, own in PHASES.values() for k in own)))
    y = np.array([r["measured"] for r in records], float)
    scale = np.array([max(abs(TERMS[k](r)) / m for r, m in zip(records, y)) or 1 for k in names])
    rows, bound = [], []
    for r, m in zip(records, y):
        for p, (_, own) in PHASES.items():
            row = np.array([TERMS[k](r) / m if k in SHARED + own else 0 for k in names]) / scale
            rows.append(np.r_[row, -1]), bound.append(1.0)          # estimate / measured - 1 <= t
            if p == phase(r):
                rows.append(np.r_[-row, -1]), bound.append(-1.0)    # 1 - estimate / measured <= t
    res = linprog(np.r_[np.zeros(len(names)), 1.0], A_ub=np.array(rows), b_ub=np.array(bound),
                  bounds=[(AT_LEAST.get(k, 0) * s, None) for k, s in zip(names, scale)] + [(0, None)])
    if not res.success:
        raise RuntimeError(f"the fit failed: {res.message}")
    return dict(zip(names, res.x[:-1] / scale)), res.x[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grid", choices=("small", "large"), default="large")
    parser.add_argument("--threads", type=int, nargs="+", default=list(THREADS))
    parser.add_argument("--out", help="a JSON file of the raw figures")
    parser.add_argument("--fit", metavar="JSON", help="fit the constants to the figures kept in JSON files",
                        nargs="+")
    parser.add_argument("--kinds", nargs="+", default=["generated", "files"])
    parser.add_argument("--skip", nargs="+", default=[], metavar="JSON",
                        help="leave out the points measured in these files (raw figures of earlier runs)")
    parser.add_argument("--cells", type=int, nargs=2, default=[0, 10**9], metavar=("FROM", "TO"),
                        help="only the points of FROM to TO cells")
    args = parser.parse_args()
    if args.fit:
        # Runs that ran out of memory have no peak to fit; the table still lists them.
        every = [r for path in args.fit for r in json.loads(pathlib.Path(path).read_text())]
        records = [r for r in every if r["measured"] is not None]
        constants, worst = fit(records)
        print("\n".join(f"{k} = {v:,.1f}" for k, v in constants.items()))
        memory = _memory()
        for r in records:
            refit = max(phase_estimates(constants, r).values()) / r["measured"]
            now = estimated(memory, r) / r["measured"]
            print(f"  refit/measured {refit:.3f}, memory.peak/measured {now:.3f}: {case_name(r)}, "
                  f"measured {r['measured'] / 1e9:.3f} GB, {r['step']}")
        print(table(every, memory))
        print(f"largest relative error {worst:.3f}")
        return
    import harness
    report = harness.Report()
    skip = {(r["kind"], (r["cells"], r["per_cell"], r["genes"]) if r["kind"] == "files" else (r["cells"], r["genes"]),
             r["threads"]) for path in args.skip for r in json.loads(pathlib.Path(path).read_text())}
    records = estimate_case(report, args.grid, tuple(args.threads), args.out, kinds=args.kinds, cells=args.cells,
                            skip=skip)
    print(table(records))


def run(report, args):
    estimate_case(report, "large" if args.large else "small")


if __name__ == "__main__":
    sys.path.insert(0, str(here))
    main()
