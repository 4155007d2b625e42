"""The pipeline example's shared-neighbour graph step: the bound on the
graph's entries it holds against the memory left (conversions.
graph_entries_bound) against the entries sharedgraph makes, on kNN tables of
datagen's clustered points, on one with hub cells as a file's doublets make
them, and on the example's own tables (its generated data, up to its
neighbour step); and, on the example's tables, the step's peak now against
the step as it was, which numbered the graph by the file's rows and mapped it
back with copies."""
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


def bound_row(report, sg, conversions, case, table, T):
    bound_s = harness.best_time(lambda: conversions.graph_entries_bound(table), repeat=3)
    indptr = np.empty(len(table) + 1, np.int64)
    graph_s = harness.best_time(lambda: sg.sharedgraph(table, None, indptr, 1, None, T), repeat=3)
    bound, real = conversions.graph_entries_bound(table), len(sg.sharedgraph(table, None, indptr, 1, None, T)[0])
    report.row(f"{case}, {len(table):,} cells, K {table.shape[1]}", "entries bound", bound_s,
               "sharedgraph's graph", graph_s, f"bound {bound:,} / real {real:,} entries = {bound / real:.2f}")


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


def run(report, args):
    sg = importlib.import_module(f"sorvel.{args.level}.sharedgraph")
    T = 8
    example = harness.pipeline_example()                 # puts examples/ on the path
    conversions = importlib.import_module("conversions")
    rng = np.random.default_rng(0)
    for cells in (20_000, 50_000, 100_000) if not args.large else (50_000, 200_000, 1_000_000):
        bound_row(report, sg, conversions, "clustered points (datagen)", knn_table(cells, K)[0], T)
    bound_row(report, sg, conversions, "clustered points with 20 hubs listed by 1,000 cells each",
              hub_table(50_000, rng), T)
    rng_table = rng.integers(0, 50_000, (50_000, K)).astype(np.uint32)
    bound_row(report, sg, conversions, "uniformly random table", rng_table, T)
    sizes = (2_000, 10_000, 40_000) if not args.large else (10_000, 40_000, 100_000)
    with tempfile.TemporaryDirectory() as folder:
        for cells, (table, rows, file_cells) in example_tables(example, args.level, sizes, T).items():
            case = f"the example's generated data, --cells {cells:,}"
            bound_row(report, sg, conversions, case, table, T)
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
