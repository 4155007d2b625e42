"""The pipeline example's shared-neighbour graph step: the memory it is held
against, now the graph's real size (made within what is left, a graph past
it failing as sharedgraph's results are allocated, once counted), against the
check before, a bound on its entries from the neighbour table; on kNN tables
of datagen's clustered points, on one with hub cells as a file's doublets
make them, on cliques, on the example's own tables (its generated data, up to
its neighbour step) and on a shallow file's; and, on the example's tables,
the step's peak now against the step as it was, which numbered the graph by
the file's rows and mapped it back with copies."""
import importlib
import tempfile

import numpy as np

import harness
from bench_sharedgraph import knn_table

K = 20  # the neighbours the example's graph takes


def old_step(sg, table, rows, file_cells, T):
    """The step before: the graph numbered by the file's rows through the
    kept cells' map, taken back to the kept cells with int64 arrays of the
    graph's length, then copied again for leiden."""
    full = np.empty(file_cells + 1, np.int64)
    indices, data = sg.sharedgraph(table, rows, full, 1, "neighbors", T)
    starts, ends = full[rows], full[rows + 1]
    lengths = ends - starts
    indptr = np.zeros(len(rows) + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    positions = np.arange(indptr[-1]) - np.repeat(indptr[:-1] - starts, lengths)
    inverse = np.full(file_cells, -1, np.int64)
    inverse[rows] = np.arange(len(rows))
    indices, data = inverse[indices[positions]], data[positions]
    t = np.int32 if len(indptr) < 2**31 and indptr[-1] < 2**31 else np.int64
    return np.array(data, np.float32), np.ascontiguousarray(indices, dtype=t), np.ascontiguousarray(indptr, dtype=t)


def new_step(sg, conversions, table, T):
    indptr = np.empty(len(table) + 1, np.int64)
    return conversions.leiden_graph(indptr, *sg.sharedgraph(table, None, indptr, 1, "neighbors", T))


def hub_table(num_cells, rng, hubs=20, listers=1000):
    """datagen's clustered kNN table with `hubs` cells each listed by
    `listers` random cells in place of their last neighbour, as doublets
    between cell types are listed from both types."""
    table = knn_table(num_cells, K)[0].copy()
    for h in rng.choice(num_cells, hubs, replace=False):
        table[rng.choice(num_cells, listers, replace=False), -1] = h
    return table


def example_tables(example, level, sizes, T):
    """{cells: (table, kept rows, file's cells)} of the example's generated
    data, from runs up to its graph step."""
    tables = {}

    def caught(job, nb, cells):
        tables[cells.file.num_cells] = (np.ascontiguousarray(nb.index[:, :K]), cells.rows, cells.file.num_cells)
        raise StopIteration

    example.leiden_clusters = caught
    for cells in sizes:
        with tempfile.TemporaryDirectory() as out:
            try:
                example.run(["--cells", str(cells), "--out", out, "--level", level, "--threads", str(T), "--quiet"])
            except StopIteration:
                pass
    return tables


def entries_bound(neighbors):
    """The check before: at least the entries of sharedgraph's graph of the
    table `neighbors` (n rows of K cells), in O(n K): cell i's candidates are
    the cells listing i, the K it lists and, through each cell k it lists,
    the cells other than i listing k, so i has at most listed(i) + the sum of
    listed(k) edges, and at most n."""
    n = len(neighbors)
    listed = np.bincount(neighbors.ravel(), minlength=n)
    per_cell = listed[:n].copy()
    for column in neighbors.T:
        per_cell += listed[column]
    return int(np.minimum(per_cell, n).sum())


def bound_need(table, T):
    """The bytes the check before held the step to: 8 an entry of the bound,
    and sharedgraph's scratch as measured (16 bytes a neighbour listed, 40 a
    cell, 4 a cell on each thread)."""
    n, K = table.shape
    return entries_bound(table) * 8 + n * (16 * K + 40 + 4 * T)


# A child's try of the step on a saved table within `room` bytes: "made" or
# the entries of the graph that did not fit.
HELD = """
import sys
import numpy as np
sys.path[:0] = [{examples!r}]
import importlib, conversions, memory
sg = importlib.import_module("sorvel.{level}.sharedgraph")
table = np.load({path!r})["table"]
# Every thread started, as in a run, whose steps before ran on them all.
warm = (np.arange(64, dtype=np.uint32) + 1)[:, None] % 64
sg.sharedgraph(warm, None, np.empty(65, np.int64), 1, None, {T})
indptr = np.full(len(table) + 1, -1, np.int64)
try:
    with memory.held_to(({room}, "")):
        conversions.leiden_graph(indptr, *sg.sharedgraph(table, None, indptr, 1, None, {T}))
    print("made")
except MemoryError:
    print(int(indptr[-1]) if indptr[0] == 0 else "scratch")
"""


def made_within(level, path, room, T):
    import pathlib
    import subprocess
    import sys
    here = pathlib.Path(__file__).resolve().parent
    code = HELD.format(examples=str(here.parent / "examples"), level=level, path=str(path), room=room, T=T)
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"the held step's child failed: {r.stderr}")
    return r.stdout.strip() == "made"


def least_room(level, path, graph_bytes, T):
    """The least room (to 1%) within which the step makes the graph, by
    bisection between none and twice the graph with its scratch."""
    lo, hi = 0, 2 * graph_bytes + 64 << 20
    while hi - lo > max(hi // 100, 1 << 20):
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if made_within(level, path, mid, T) else (mid, hi)
    return hi


def check_row(report, sg, conversions, level, folder, case, table, T):
    """The room the step now needs against the check before, and the step's
    time within a room against sharedgraph's alone."""
    import memory
    indptr = np.empty(len(table) + 1, np.int64)
    entries = len(sg.sharedgraph(table, None, indptr, 1, None, T)[0])
    graph = conversions.leiden_graph_bytes(len(table), entries)
    path = f"{folder}/held.npz"
    np.savez(path, table=table)
    least, before = least_room(level, path, graph, T), bound_need(table, T)

    def held():
        with memory.held_to((least * 2, "")):
            conversions.leiden_graph(indptr, *sg.sharedgraph(table, None, indptr, 1, None, T))
    held_s, alone_s = harness.interleaved([held, lambda: sg.sharedgraph(table, None, indptr, 1, None, T)], runs=3)
    report.row(f"{case}, {len(table):,} cells, K {table.shape[1]}", "the step within its room", held_s,
               "sharedgraph alone", alone_s,
               f"made from {least / 2**20:,.0f} MiB left: graph {graph / 2**20:,.0f} MiB ({entries:,} entries) "
               f"x {least / graph:.2f}; the bound's check asked {before / 2**20:,.0f} MiB ({before / least:.2f}x)")


# A child's measure of one form of the step on a saved table: the peak rise
# in a process that has done nothing else, whose heap hides no freed memory.
STEP_PEAK = """
import sys
import numpy as np
sys.path[:0] = [{bench!r}, {examples!r}]
import importlib, harness, bench_graphstep as b, conversions
harness.fresh_mappings()
sg = importlib.import_module("sorvel.{level}.sharedgraph")
saved = np.load({path!r})
table, rows, file_cells = saved["table"], saved["rows"], int(saved["file_cells"])
step = (lambda: b.new_step(sg, conversions, table, {T})) if {form!r} == "new" else \\
    (lambda: b.old_step(sg, table, rows, file_cells, {T}))
print(harness.peak_rise(step))
"""


def step_peak(level, path, form, T):
    import pathlib
    import subprocess
    import sys
    here = pathlib.Path(__file__).resolve().parent
    code = STEP_PEAK.format(bench=str(here), examples=str(here.parent / "examples"), level=level, path=str(path),
                            form=form, T=T)
    # -P: the checkout's own sorvel/ folder, without the built modules, is not imported.
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"the {form} step's child failed: {r.stderr}")
    return None if r.stdout.strip() == "None" else int(r.stdout)


def cliques(num_cells):
    """Cells in groups of K + 1, each listing the others of its group: K
    entries a cell, where the bound gives K + K^2."""
    i = np.arange(num_cells - num_cells % (K + 1))[:, None]
    return (i // (K + 1) * (K + 1) + (i % (K + 1) + 1 + np.arange(K)) % (K + 1)).astype(np.uint32)


def shallow_file_table(example, level, folder, cells, T, per_cell=20, genes=20_000):
    """The example's table of a file of `per_cell` stored entries a cell (its
    quality control loosened as bench_estimate's is), up to its graph step."""
    import bench_estimate
    path = f"{folder}/shallow_{cells}.h5ad"
    bench_estimate.counts_file(path, cells, per_cell, genes)
    tables = []

    def caught(job, nb, kept):
        tables.append(np.ascontiguousarray(nb.index[:, :K]))
        raise StopIteration

    example.leiden_clusters = caught
    try:
        example.run([path, *bench_estimate.file_options(per_cell), "--out", folder, "--level", level,
                     "--threads", str(T), "--quiet"])
    except StopIteration:
        pass
    return tables[0]


def run(report, args):
    sg = importlib.import_module(f"sorvel.{args.level}.sharedgraph")
    T = 8
    example = harness.pipeline_example()                 # puts examples/ on the path
    conversions = importlib.import_module("conversions")
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as folder:
        def check(case, table):
            check_row(report, sg, conversions, args.level, folder, case, table, T)
        for cells in (20_000, 50_000, 100_000) if not args.large else (50_000, 200_000, 1_000_000):
            check("clustered points (datagen)", knn_table(cells, K)[0])
        check("clustered points with 20 hubs listed by 1,000 cells each", hub_table(50_000, rng))
        check("uniformly random table", rng.integers(0, 50_000, (50_000, K)).astype(np.uint32))
        check("cliques of 21 cells", cliques(63_000))
        for cells in (20_000,) if not args.large else (20_000, 50_000):
            check(f"a file of 20 entries a cell x 20,000 genes, {cells:,} cells",
                  shallow_file_table(example, args.level, folder, cells, T))
        sizes = (2_000, 10_000, 40_000) if not args.large else (10_000, 40_000, 100_000)
        for cells, (table, rows, file_cells) in example_tables(example, args.level, sizes, T).items():
            case = f"the example's generated data, --cells {cells:,}"
            check(case, table)
            new_s = harness.best_time(lambda: new_step(sg, conversions, table, T), repeat=3)
            old_s = harness.best_time(lambda: old_step(sg, table, rows, file_cells, T), repeat=3)
            path = f"{folder}/table_{cells}.npz"
            np.savez(path, table=table, rows=rows, file_cells=file_cells)
            new_rise, old_rise = (step_peak(args.level, path, form, T) for form in ("new", "old"))
            graph = sum(a.nbytes for a in new_step(sg, conversions, table, T))
            memory = "" if new_rise is None else (f"peak +{new_rise / 2**20:.0f} MiB vs +{old_rise / 2**20:.0f} "
                                                  f"MiB (graph {graph / 2**20:.0f} MiB)")
            report.row(f"graph step, {case} ({len(table):,} kept)", "the step now", new_s,
                       "the step before (map, copies)", old_s, memory)
