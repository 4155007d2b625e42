"""The pipeline example's exact nearest-neighbour step (k = 30 of every cell,
50 principal components, clusters of skewed sizes) on plain points and on
the points that sent the previous search to sort every point for most rows:
coinciding cells (groups of 40 to 100 copies), one far cell (at 2,000 times
the mean squared norm) and an offset (10^4 added to every coordinate); at
one thread and at the CPUs this process may use.

Each case's time is set against plain points of the same size (the goal:
within about 2x), and against the previous search (read from the checkout's
history as it was), which redoes such rows by a sort of all points: at
95,000 points it finishes on plain points only, so the cases are also timed
at 5,000 points, where it does. Then a duplicate-heavy panel (40 components,
groups of about 100 copies) at 20,000 and 60,000 cells. Medians of
interleaved runs (the host is shared); tables checked equal to the previous
search's wherever it runs; peaks are the rise of the resident set over one
call."""
import os
import pathlib
import subprocess
import types

import numpy as np

import datagen
import harness

K = 30


def _coinciding(points, rng):
    """The points as groups of 40 to 100 copies of some of them, shuffled."""
    n = len(points)
    sizes = rng.integers(40, 101, n // 40 + 1)
    return points[np.repeat(np.arange(len(sizes)), sizes)[:n]][rng.permutation(n)]


def _far_point(points, rng):
    """One point moved to 2,000 times the points' mean squared norm."""
    points = points.copy()
    away = rng.normal(size=points.shape[1])
    points[-1] = away / np.linalg.norm(away) * np.sqrt(2000 * np.mean(np.sum(points.astype(np.float64)**2, axis=1)))
    return points


def _offset(points, rng):
    return points + np.float32(1e4)


CASES = {"coinciding groups": _coinciding, "one far point": _far_point, "offset 1e4": _offset}


# The previous exact search, before coinciding points were collapsed, the
# products centred and the allowance taken per row: the example's
# neighbours.py as it stood at this commit, read from the checkout's history.
PREVIOUS = "971c18e2e209162ce7e7a3f0ef55bb03ee127753"


def previous_search():
    root = pathlib.Path(__file__).resolve().parent.parent
    source = subprocess.run(["git", "-C", str(root), "show", f"{PREVIOUS}:examples/neighbours.py"],
                            check=True, capture_output=True, text=True).stdout
    module = types.ModuleType("previous_neighbours")
    exec(compile(source, f"{PREVIOUS[:7]}:examples/neighbours.py", "exec"), module.__dict__)
    return module


def same(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))


def peak(example, points, threads):
    rise = harness.peak_rise(lambda: example.nearest_neighbors(points, K, threads))
    return "" if rise is None else f"peak +{rise / 2**20:.0f} MiB"


def run(report, args):
    harness.pipeline_example()
    import neighbours as example
    previous = previous_search()
    harness.fresh_mappings()
    cpus = len(os.sched_getaffinity(0))
    big, small = (95_000 if args.large else 20_000), 5_000
    rng = np.random.default_rng(0)
    plain = datagen.clustered_points(big, rng, dims=50)[0]
    cases = {name: make(plain, np.random.default_rng(1)) for name, make in CASES.items()}
    plain_small = datagen.clustered_points(small, rng, dims=50)[0]
    cases_small = {name: make(plain_small, np.random.default_rng(1)) for name, make in CASES.items()}
    for threads in sorted({1, cpus}):
        new = lambda p: lambda: example.nearest_neighbors(p, K, threads)  # noqa: E731
        old = lambda p: lambda: previous.nearest_neighbors(p, K, threads)  # noqa: E731
        # The size: each case against plain points, plain points against the previous search.
        agree = same(new(plain)(), old(plain)())
        times = harness.interleaved([new(plain), old(plain)] + [new(p) for p in cases.values()], runs=3, warmup=False)
        report.row(f"{big:,} x 50 plain, {threads} thr", "this search", times[0], "previous search", times[1],
                   f"{'same table' if agree else 'TABLES DIFFER'}; {peak(example, plain, threads)}")
        for (name, points), t in zip(cases.items(), times[2:]):
            report.row(f"{big:,} x 50 {name}, {threads} thr", f"this search, {name}", t, "this search, plain points",
                       times[0], f"peer/ours under 1: slower than plain; {peak(example, points, threads)}")
        # Where the previous search finishes on every case.
        agree = {name: same(new(p)(), old(p)()) for name, p in cases_small.items()}
        fns = [f(p) for p in cases_small.values() for f in (new, old)]
        times = harness.interleaved(fns, runs=3, warmup=False)
        for (name, points), ours, before in zip(cases_small.items(), times[::2], times[1::2]):
            report.row(f"{small:,} x 50 {name}, {threads} thr", "this search", ours, "previous search", before,
                       "same table" if agree[name] else "TABLES DIFFER")
    # The duplicate-heavy panel: 40 components, groups of about 100 copies.
    threads = cpus
    for cells in (20_000, 60_000):
        panel = np.repeat(rng.normal(size=(cells // 100, 40)), 100, axis=0)[rng.permutation(cells)].astype(np.float32)
        plain_40 = datagen.clustered_points(cells, rng, dims=40)[0]
        if cells == 20_000:
            agree = same(example.nearest_neighbors(panel, K, threads),
                         previous.nearest_neighbors(panel, K, threads))
            ours, before = harness.interleaved([lambda: example.nearest_neighbors(panel, K, threads),
                                                lambda: previous.nearest_neighbors(panel, K, threads)], runs=3)
            report.row(f"panel {cells:,} x 40, groups of 100, {threads} thr", "this search", ours, "previous search",
                       before, f"{'same table' if agree else 'TABLES DIFFER'}; {peak(example, panel, threads)}")
        ours, flat = harness.interleaved([lambda: example.nearest_neighbors(panel, K, threads),
                                          lambda: example.nearest_neighbors(plain_40, K, threads)], runs=3)
        report.row(f"panel {cells:,} x 40, groups of 100, {threads} thr", "this search, panel", ours,
                   f"this search, plain {cells:,} x 40", flat, peak(example, panel, threads))
