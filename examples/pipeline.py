"""One single-cell analysis through every module of sorvel's native core.

    python examples/pipeline.py                  # 50,000 generated cells x 20,000 genes
    python examples/pipeline.py --cells 5000     # a smaller generated dataset
    python examples/pipeline.py data.h5ad --batch-key batch --type-key cell_type

Generated data (cell types with their own gene programmes, three batches,
planted doublets and low-quality cells) is written as an annotated-matrix HDF5
file and read back like any other such file. Then: quality control, doublet
detection, normalization, highly variable genes, principal components, batch
correction, a shared-nearest-neighbour graph, Leiden clusters, UMAP and PaCMAP
layouts, pseudobulk with TMM factors and marker genes, and a figure.

Principal components come from scikit-learn, exact nearest neighbours from
numpy's matrix products (above 100,000 cells from a faiss HNSW index, when
faiss is installed); everything else is sorvel. A file it cannot analyse ends
the run with one line on stderr and exit status 2, as does a limit of address
space or data (ulimit -v, -d) too low for the libraries, before they load; a
step that cannot run on the data at hand is skipped with a line saying why;
Ctrl-C ends it with one line and exit status 130, the generated file removed;
SIGTERM and SIGHUP likewise, with status 143 and 129.

This file is the driver: the options, run() (the steps in order, each in
steps.py) and main(). The neighbour search, the input checks, the figure and
the report have files of their own beside it.
"""

import os
import signal
import sys

# Every BLAS call here runs on one thread (neighbours.one_thread): a pool of a
# thread per CPU, started as numpy and scipy load, would only map stacks and
# buffers (gigabytes of address space on a large host), and under ulimit -v
# leave the process spinning in the BLAS's retries of its allocation.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signals  # noqa: E402


def _ended_while_loading(signum, frame):
    """A signal while the libraries load, before main() listens: the same one
    line and status, and nothing written yet to remove. Once main() listens,
    or its run is ending, the run says how it ends: a signal changes
    nothing."""
    if not _main_ran:
        print(f"pipeline.py: {signals.ENDINGS[signum]}", file=sys.stderr, flush=True)
        os._exit(128 + signum)


_main_ran = False


# (A signal the caller ignores, as nohup ignores SIGHUP and a script's
# background job SIGINT, stays ignored.)
if __name__ == "__main__":
    for signum in signals.ENDINGS:
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, _ended_while_loading)
    # A limit the libraries cannot load within would leave the BLAS spinning
    # as it loads: refused before any is loaded.
    import process_limits
    _too_low = process_limits.too_low_for_libraries()
    if _too_low:
        print(f"pipeline.py: {_too_low}", file=sys.stderr, flush=True)
        sys.exit(2)
import argparse  # noqa: E402
import errno  # noqa: E402
import importlib  # noqa: E402
import tempfile  # noqa: E402
import textwrap  # noqa: E402

import memory  # noqa: E402
from layout_checks import escaped, quoted  # noqa: E402
from inputs import InputError, what_failed  # noqa: E402
from report import STANDARD_OUTPUT, Steps, Unwritten, report, stdout_watched  # noqa: E402
from simulated import MIN_GENES  # noqa: E402
from steps import (MIN_CELLS, Job, agreement, batch_correction, components, draw_figure, drop_doublets,  # noqa: E402
                   layouts, leiden_clusters, marker_genes, neighbours, normalize, pseudobulk, quality_control,
                   read_data, tmm_factors, variable_genes, GENERATED_KEYS)
# Taken from here by the tests and bench/.
from figure import figure  # noqa: E402,F401
from inputs import cells_past_32_bits, read_input  # noqa: E402,F401
from neighbours import nearest_neighbors  # noqa: E402,F401
from steps import harmony_centroids, multiresolution, principal_components, tmm_reference  # noqa: E402,F401

# CPU flags each x86-64 level needs beyond the previous one.
LEVEL_FLAGS = {
    "x86_64_v2": {"cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"},
    "x86_64_v3": {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    "x86_64_v4": {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}
# The page that tells what --help does not, in the checkout.
REFERENCE = os.path.join("docs", "example.md")
MODULES = ("kernelkit", "cellcheck", "doublets", "normalize", "varigene", "harmonize",
           "sharedgraph", "leiden", "embed", "groupstats", "libscale", "labels", "hdf5")


def highest_level():
    """The highest level sub-package this CPU runs."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((set(line.split(":", 1)[1].split()) for line in f if line.startswith("flags")), set())
    except OSError:
        flags = set()
    best, needed = "x86_64_v2", set()
    for level, extra in LEVEL_FLAGS.items():
        needed |= extra
        if needed <= flags:
            best = level
    return best


def load_modules(level):
    return argparse.Namespace(**{m: importlib.import_module(f"sorvel.{level}.{m}") for m in MODULES})


# ---------------------------------------------------------------------------
# The options.

def fraction(text):
    value = float(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"{text} is not a fraction between 0 and 1")
    return value


def whole(text, least, most, what):
    """The whole number `text`, refused unless from `least` to `most` (None:
    no bound) with a message saying it is not `what`."""
    value = int(text)
    if value < least or (most is not None and value > most):
        raise argparse.ArgumentTypeError(f"{text} is not {what}")
    return value


def count(text):
    return whole(text, 0, 2**32 - 1, "a count from 0 to 2**32 - 1")


def cells(text):
    return whole(text, MIN_CELLS, None, f"a number of cells the analysis takes (at least {MIN_CELLS})")


def genes(text):
    return whole(text, MIN_GENES, None, f"a number of genes the generator makes (at least {MIN_GENES}: its "
                                        f"mitochondrial genes, MALAT1 and one other)")


def seed(text):
    """A seed every consumer takes: scikit-learn's random states and the UMAP
    kernel's seed are 32-bit."""
    return whole(text, 0, 2**32 - 1, "a seed from 0 to 2**32 - 1")


def doublet_rate(text):
    """A fraction, or -1, as call_doublets takes them. It would read NaN as
    -1; here that is refused, -1 says it plainly."""
    value = float(text)
    if not (0 <= value <= 1 or value == -1):
        raise argparse.ArgumentTypeError(f"{text} is neither a fraction between 0 and 1 nor -1")
    return value


def threads(text):
    return whole(text, 1, None, "a thread count (at least 1)")


def unusable_folder(path):
    """Why `path` cannot be the output folder, or None: a file can be written
    in it or, where it is missing, in the nearest folder above it, where the
    run makes it (with its parents) once it writes there. The check leaves
    nothing behind: a refused run makes no folder. The path is escaped, as
    every line escapes it."""
    if os.path.lexists(path) and not os.path.isdir(path):
        return f"{escaped(path)} is not a folder"
    nearest = os.path.abspath(path)
    while not os.path.lexists(nearest):
        nearest = os.path.dirname(nearest)
    made = f"the folder {escaped(path)} cannot be made"
    if not path or not os.path.isdir(nearest):
        return f"{made} ({os.strerror(errno.ENOTDIR if path else errno.ENOENT)})"
    try:
        tempfile.TemporaryFile(dir=nearest).close()
    except OSError as e:
        why = e.strerror or what_failed(e)
        return f"no file can be written in {escaped(path)} ({why})" if os.path.isdir(path) else f"{made} ({why})"
    return None


def levels_run():
    """The levels this CPU runs, lowest first."""
    levels = list(LEVEL_FLAGS)
    return levels[:levels.index(highest_level()) + 1]


def level(text):
    """A level this CPU runs: importing a higher one would end the process
    with an illegal instruction."""
    runs = levels_run()
    if text not in LEVEL_FLAGS:
        raise argparse.ArgumentTypeError(f"{text} is not a level (the levels are {', '.join(LEVEL_FLAGS)}); "
                                         f"this CPU runs {', '.join(runs)}")
    if text not in runs:
        raise argparse.ArgumentTypeError(f"this CPU does not run {text}; it runs {', '.join(runs)}")
    return text


def past_memory(cells, genes, threads):
    """Why no run on `cells` generated cells x `genes` genes on `threads`
    threads fits here, or None: its estimated peak past the memory this
    process may take. Such a run would end in a MemoryError or, allocating
    piece by piece, by the kernel's out-of-memory killer."""
    room, need = memory.available(threads=threads, cells=cells), memory.peak(cells, genes)
    if room is not None and need > room[0]:
        need, room = memory.need_and_room(need, room, threads, cells)
        return f"--cells {cells:,} x --genes {genes:,} would take about {need} of memory at the run's peak; {room}"
    return None


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Options' help wrapped at spaces only: a path in it (the default
    folder's) is never broken at a hyphen or within itself."""

    def _split_lines(self, text, width):
        return textwrap.wrap(" ".join(text.split()), width, break_on_hyphens=False, break_long_words=False)


def parse(argv):
    # Its errors start as main's do, however the example is started.
    checkout = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # The page's path on a line of its own, never wrapped: a wrap may break
    # it at a hyphen.
    p = argparse.ArgumentParser(prog="pipeline.py", description=__doc__.split("\n\n")[0],
                                formatter_class=HelpFormatter,
                                epilog="The rest (each step, exit statuses, the files it reads and refuses, memory,\n"
                                       f"signals) is on the page\n  {escaped(os.path.join(checkout, REFERENCE))}")
    p.add_argument("input", nargs="?", help="an annotated-matrix HDF5 file (default: generated data)")
    p.add_argument("--cells", type=cells, default=50_000,
                   help=f"generated cells (at least {MIN_CELLS}; default 50,000)")
    p.add_argument("--genes", type=genes, default=20_000,
                   help=f"generated genes (at least {MIN_GENES}; default 20,000)")
    p.add_argument("--batch-key", default=None, help="obs column of the batches (generated: batch)")
    p.add_argument("--type-key", default=None,
                   help="obs column of known cell types, for the ARI (generated: cell_type)")
    qc = p.add_argument_group("quality control", "a cell is kept when it passes every one of these")
    qc.add_argument("--max-mito", type=fraction, default=0.15, metavar="FRACTION",
                    help="largest share of a cell's counts in mitochondrial genes, those named MT-... or mt-... "
                         "(in any case; default 0.15)")
    qc.add_argument("--min-genes", type=count, default=200, metavar="N",
                    help="fewest genes detected in a cell (default 200)")
    qc.add_argument("--min-counts", type=count, default=500, metavar="N",
                    help="fewest counts in a cell (default 500)")
    qc.add_argument("--no-malat1", dest="malat1", action="store_false",
                    help="keep cells without MALAT1 too (by default a cell needs a MALAT1 count, "
                         "when the file has that gene)")
    p.add_argument("--doublet-rate", type=doublet_rate, default=0.05, metavar="FRACTION",
                   help="expected share of doublets: that share of the cells, the highest scoring, is "
                        "called (-1: the cells scoring above the median simulated doublet's; default 0.05)")
    out = os.path.join(checkout, "build", "pipeline")
    p.add_argument("--out", default=out,
                   help=f"folder of the figure and the generated file (default: build/pipeline in the "
                        f"checkout, not in the current folder: {escaped(out)})")
    p.add_argument("--keep-file", action="store_true", help="keep the generated HDF5 file")
    cpus = len(os.sched_getaffinity(0))
    p.add_argument("--threads", type=threads, default=cpus, metavar="N",
                   help=f"threads of sorvel's modules (default: the CPUs this process may use, {cpus} here)")
    p.add_argument("--level", type=level, default=None, metavar="LEVEL",
                   help=f"level sub-package: {', '.join(LEVEL_FLAGS)} (default: the highest this CPU runs, "
                        f"{highest_level()} here)")
    p.add_argument("--seed", type=seed, default=0,
                   help="seed of the generated data and of every random step, from 0 to 2**32 - 1 (default 0)")
    p.add_argument("--quiet", action="store_true", help="print neither the steps nor the report")
    args = p.parse_args(argv)
    if args.input is None:
        given = {"--batch-key": (args.batch_key, "batches"), "--type-key": (args.type_key, "cell types")}
        for option, column in GENERATED_KEYS.items():
            key, what = given[option]
            if key not in (None, column):
                p.error(f"argument {option}: the generated data's {what} are its column {column}, not "
                        f"{quoted(key)} (its obs columns: {', '.join(GENERATED_KEYS.values())}, planted_doublet)")
    args.level = args.level or highest_level()
    try:
        load_modules(args.level)
    except ImportError as e:
        if memory.exhausted(e):                    # built, but not to be mapped: main says it as memory run out
            raise
        unbuilt = isinstance(e, ModuleNotFoundError) and (e.name or "").startswith("sorvel.")
        why = f"{e.name} is not built here" if unbuilt else what_failed(e)
        p.error(f"sorvel.{args.level} cannot be imported: {why} (./dev build builds every level; "
                f"this CPU runs {', '.join(levels_run())})")
    unfit = past_memory(args.cells, args.genes, args.threads) if args.input is None else None
    if unfit:
        p.error(unfit)
    unusable = unusable_folder(args.out)
    if unusable:
        p.error(f"argument --out: {unusable}")
    return args


def run(argv=None, interrupted=None):
    """The whole analysis, as the options `argv` ask; returns the figures the
    report prints. `interrupted`, when given, is checked as each step starts
    and ends (it raises a signal heard: KeyboardInterrupt or
    signals.Terminated)."""
    args = parse(argv)
    T = args.threads
    job = Job(load_modules(args.level), T, args.seed, Steps(args.quiet, interrupted), {"level": args.level})
    job.step.say(f"sorvel pipeline on {args.level}, {T} thread{'' if T == 1 else 's'}")

    cells = read_data(job, args)                   # the file's cells, or generated ones
    cells = quality_control(job, cells, args)
    cells = drop_doublets(job, cells, args.doublet_rate)
    normalized = [normalize(job, cells)]          # a list components empties (see there)
    hvg = variable_genes(job, cells)
    PCs = components(job, cells, normalized, hvg)
    corrected = batch_correction(job, PCs, cells)
    nb = neighbours(job, corrected)
    clusters = leiden_clusters(job, nb, cells)
    umap, pacmap = layouts(job, corrected, nb)
    bulk = pseudobulk(job, cells, clusters)
    effective = tmm_factors(job, cells, bulk)
    marker_genes(job, cells, clusters, bulk, effective)
    draw_figure(job, umap, pacmap, clusters, cells, args.out)
    agreement(job, cells, clusters, PCs, nb)

    job.found.update(times=job.step.times, batches=len(cells.batch_names), skipped=job.step.skipped)
    if not args.quiet:
        report(job.found)
    return job.found


def _end(line, status):
    """Ends the run with `line` on stderr (after the running step's line),
    exit status `status`; escaped, so that no name it holds (from the file or
    the command line) breaks it or acts on the terminal. Where the terminal is
    gone (SIGHUP), writing fails: the status is all that is left to give."""
    global _main_ran
    _main_ran = True
    try:
        print(flush=True)
    except OSError:                                # full, or gone: the line goes to stderr all the same
        _stdout_to_devnull()
    try:
        print(f"pipeline.py: {escaped(str(line))}", file=sys.stderr, flush=True)
    except OSError:
        os._exit(status)
    sys.exit(status)


def _stdout_to_devnull():
    """Points the standard output at /dev/null: what is still buffered for
    it, which it cannot take, would fail again in the interpreter's flush at
    exit, with a message of its own."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, sys.stdout.fileno())
        finally:
            os.close(devnull)
    except (OSError, ValueError):                  # no descriptor behind it (a test's capture)
        pass


def _output_closed():
    """Its reader has closed the standard output (`| head`): the run ends at
    once and quietly, with the status of a death by SIGPIPE, as other
    command-line tools end; what it wrote is removed as on a signal."""
    global _main_ran
    _main_ran = True
    _stdout_to_devnull()
    sys.exit(128 + signal.SIGPIPE)


def main(argv=None):
    global _main_ran
    # The try holds the `with` too: a signal may raise as soon as handled()
    # has set a handler.
    try:
        with signals.handled() as heard:
            _main_ran = True
            try:
                with stdout_watched():
                    run(argv, heard.check)
                    heard.check()
                    sys.stdout.flush()             # the report's last lines: a failure is still the run's to say
            finally:
                heard.end()
    except InputError as e:
        _end(e, 2)
    except Unwritten as e:
        if isinstance(e.error, BrokenPipeError) and e.what == STANDARD_OUTPUT:
            _output_closed()
        _end(e, 2)
    except (MemoryError, RuntimeError, ImportError) as e:
        # A size the refusals did not foresee: an input file's, or past the estimate.
        if not memory.exhausted(e):
            raise
        _end(memory.ran_out(e), 2)
    except KeyboardInterrupt as e:
        signum = signals.signal_of(e)
        _end(signals.ENDINGS[signum], 128 + signum)


if __name__ == "__main__":
    try:
        main()
    finally:
        # The run has ended and said how. The interpreter's exit, a tenth of
        # a second or more, puts back the default action of each signal with
        # a Python handler: one then would end the process by it, its status
        # not the line's.
        for signum in signals.ENDINGS:
            signal.signal(signum, signal.SIG_IGN)
