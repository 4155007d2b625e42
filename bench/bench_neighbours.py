"""The pipeline example's exact nearest-neighbour step (k = 30 of every cell,
50 principal components, clusters of skewed sizes) on plain points and on
points that cost an exact search more: coinciding cells (groups of 40 to 100
copies), groups a float32 rounding apart (what copies of a cell become after
the PCA), one far cell (at 2,000 times the mean squared norm), an offset
(10^4 added to every coordinate), two halves moved 10^4 or 1,000 apart on
one axis (two tight clusters far from their common mean), and the points
scaled by 1e20, 1e-22 and 1e-40 (squared norms past float32's range,
products and then coordinates in its subnormals); at one thread and at the
CPUs this process may use. Then far outliers and heavy tails (normal points
with one at 1e15 or three at 1e30, 1-D Cauchy values cubed, clusters at
scales 1e-6 to 1e6), each set against normal points of its size and
dimensions and against the search before a block's far rows were searched
apart, at the CPUs.

Each case's time is set against plain points of the same size (the goal:
within about 2x), and against the previous search (read from the checkout's
history as it was) at 5,000 points and all CPUs, where it finishes every
case (at 95,000 points only on plain points), both tables checked against a
brute force there (the previous one's are wrong on scaled points). Groups a
rounding apart are also timed at 40,000 points. Then a duplicate-heavy panel
(40 components, groups of about 100 copies) at 20,000 and 60,000 cells.
Medians of interleaved runs (the host is shared); tables checked equal to
the previous search's wherever it runs on plain points; peaks are the rise
of the resident set over one call."""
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


def _rounding_apart(points, rng):
    """Groups of copies (as _coinciding) whose coordinates each move by up to
    two units in the last place of float32."""
    points = _coinciding(points, rng)
    return (points * (1 + 2.0**-23 * rng.integers(-2, 3, size=points.shape))).astype(np.float32)


def _offset(points, rng):
    return points + np.float32(1e4)


def _two_clusters(apart):
    def split(points, rng):
        """Each point moved by -apart or +apart on the first axis."""
        points = points.copy()
        points[:, 0] += np.where(rng.random(len(points)) < 0.5, -apart, apart).astype(np.float32)
        return points
    return split


def _scaled(factor):
    def scale(points, rng):
        with np.errstate(under="ignore"):
            return (points.astype(np.float64) * factor).astype(np.float32)
    return scale


CASES = {"coinciding groups": _coinciding, "groups a rounding apart": _rounding_apart, "one far point": _far_point,
         "offset 1e4": _offset, "two clusters 1e4 apart": _two_clusters(1e4),
         "two clusters 1,000 apart": _two_clusters(1e3), "scaled 1e20": _scaled(1e20),
         "scaled 1e-22": _scaled(1e-22), "scaled 1e-40": _scaled(1e-40)}


# The previous exact search, before the points were scaled, searched in
# blocks of nearby points less the block's mean and tiles beyond every row's
# bound left out: the example's neighbours.py as it stood at this commit,
# read from the checkout's history.
PREVIOUS = "047d3c645338faa823d4875355c781c615c9ab3a"


# The search before a block's far rows and tight clusters were searched
# apart, each block less its median point at a scale of its own (every block
# less its mean, all at one scale).
BEFORE_APART = "6ee99f2756471d9187be1d55432f39886f1ed33a"


def previous_search(commit=PREVIOUS):
    root = pathlib.Path(__file__).resolve().parent.parent
    source = subprocess.run(["git", "-C", str(root), "show", f"{commit}:examples/neighbours.py"],
                            check=True, capture_output=True, text=True).stdout
    module = types.ModuleType(f"neighbours_{commit[:7]}")
    exec(compile(source, f"{commit[:7]}:examples/neighbours.py", "exec"), module.__dict__)
    return module


def _far_points(count, factor):
    def far(n, rng):
        """Normal points in 20 dimensions, `count` of them times `factor`."""
        points = rng.normal(size=(n, 20))
        points[rng.choice(n, count, replace=False)] *= factor
        return points.astype(np.float32)
    return far


def _cauchy_cubed(n, rng):
    """1-D Cauchy values cubed: a heavy tail at both ends."""
    return (rng.standard_cauchy(size=(n, 1))**3).astype(np.float32)


def _nested_scales(n, rng):
    """13 clusters at scales 1e-6 to 1e6 in 3 dimensions, each centred 10
    times its scale from the origin: tight clusters among looser points."""
    exponent = rng.integers(-6, 7, n)
    centres = rng.normal(size=(13, 3))[exponent + 6] * 10
    return ((centres + rng.normal(size=(n, 3))) * 10.0**exponent[:, None]).astype(np.float32)


# Each set, its dimensions and the sizes at which it is set against the
# search before (which takes up to minutes there).
TAILS = {"one point at 1e15": (_far_points(1, 1e15), 20, (2_000, 4_000, 20_000)),
         "three points at 1e30": (_far_points(3, 1e30), 20, (2_000, 4_000, 5_000)),
         "1-D Cauchy values cubed": (_cauchy_cubed, 1, (5_000, 20_000)),
         "13 clusters at scales 1e-6 to 1e6": (_nested_scales, 3, (20_000,))}


def outliers_and_tails(report, example, big, threads):
    """Each TAILS set against normal points of its size and dimensions and,
    at its listed sizes, against the search before (tables checked equal);
    at `big` points against normal points alone."""
    before = previous_search(BEFORE_APART)
    for name, (make, dims, sizes) in TAILS.items():
        for n in sorted({*sizes, big}):
            points = make(n, np.random.default_rng(2))
            plain = np.random.default_rng(3).normal(size=(n, dims)).astype(np.float32)
            fns = [lambda p=p: example.nearest_neighbors(p, K, threads) for p in (points, plain)]
            if n not in sizes:
                ours, flat = harness.interleaved(fns, runs=3)
                report.row(f"{n:,} x {dims} {name}, {threads} thr", f"this search, {name}", ours,
                           "this search, normal points", flat,
                           f"peer/ours under 1: slower than plain; {peak(example, points, threads)}")
                continue
            agree = same(fns[0](), before.nearest_neighbors(points, K, threads))
            ours, flat, old = harness.interleaved(fns + [lambda: before.nearest_neighbors(points, K, threads)],
                                                  runs=3, warmup=False)
            report.row(f"{n:,} x {dims} {name}, {threads} thr", "this search", ours, "the search before", old,
                       f"{ours / flat:.1f}x normal points' time ({harness.fmt_time(flat)}), the search before "
                       f"{old / flat:.1f}x; {'same table' if agree else 'TABLES DIFFER'}")


def same(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))


def rows_wrong(found, points):
    """Rows of a table that differ from a float64 brute force's, ties by index."""
    from scipy.spatial.distance import cdist
    d2 = cdist(points.astype(np.float64), points.astype(np.float64), "sqeuclidean")
    np.fill_diagonal(d2, np.inf)
    return int(np.count_nonzero((found[0] != np.argsort(d2, axis=1, kind="stable")[:, :K]).any(axis=1)))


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
        # The full size: each case against plain points, plain points against the previous search.
        agree = same(new(plain)(), old(plain)())
        times = harness.interleaved([new(plain), old(plain)] + [new(p) for p in cases.values()], runs=3, warmup=False)
        report.row(f"{big:,} x 50 plain, {threads} thr", "this search", times[0], "previous search", times[1],
                   f"{'same table' if agree else 'TABLES DIFFER'}; {peak(example, plain, threads)}")
        for (name, points), t in zip(cases.items(), times[2:]):
            report.row(f"{big:,} x 50 {name}, {threads} thr", f"this search, {name}", t, "this search, plain points",
                       times[0], "peer/ours under 1: slower than plain" +
                       (f"; {peak(example, points, threads)}" if threads == cpus else ""))
        # Where the previous search finishes on every case (at the CPUs only:
        # it takes minutes on some): both tables checked against a brute force.
        if threads != cpus:
            continue
        wrong = {name: (rows_wrong(new(p)(), p), rows_wrong(old(p)(), p)) for name, p in cases_small.items()}
        fns = [new(plain_small)] + [f(p) for p in cases_small.values() for f in (new, old)]
        times = harness.interleaved(fns, runs=3, warmup=False)
        for (name, points), ours, before in zip(cases_small.items(), times[1::2], times[2::2]):
            report.row(f"{small:,} x 50 {name}, {threads} thr", "this search", ours, "previous search", before,
                       f"{ours / times[0]:.1f}x plain points' time; rows wrong: this search "
                       f"{wrong[name][0]}, previous {wrong[name][1]} of {small:,}")
    # Groups a rounding apart between the two sizes.
    threads, middle = cpus, 40_000
    plain_middle = datagen.clustered_points(middle, rng, dims=50)[0]
    apart = _rounding_apart(plain_middle, np.random.default_rng(1))
    ours, flat = harness.interleaved([lambda: example.nearest_neighbors(apart, K, threads),
                                      lambda: example.nearest_neighbors(plain_middle, K, threads)], runs=3)
    report.row(f"{middle:,} x 50 groups a rounding apart, {threads} thr", "this search, groups a rounding apart",
               ours, "this search, plain points", flat,
               f"peer/ours under 1: slower than plain; {peak(example, apart, threads)}")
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
    outliers_and_tails(report, example, big, cpus)
