"""What the example prints: each step as it runs (with its time), then the
report of the results. Names from the file (genes, and those a library's
warning quotes) are printed with their control characters escaped, as a
refusal quotes them."""
import contextlib
import os
import re
import sys
import time
import warnings

import numpy as np

import memory
from layout_checks import escaped, what_failed


def counted(count, noun, plural=None):
    """`count` and `noun` as a line says them: 1 gene, 2,000 genes."""
    return f"{count:,} {noun if count == 1 else plural or noun + 's'}"


def warned(w):
    """A warning caught during a step, as one line naming where it came from
    (a library's package, else the file), its first line escaped: a
    library's message may quote a name from the file, as matplotlib's on a
    glyph missing from its fonts does."""
    package = re.search(r"[/\\]site-packages[/\\]([^/\\]+)", w.filename)
    where = package[1] if package else os.path.basename(w.filename)
    first = re.split(r"\r?\n", str(w.message).strip())[0]
    return f"{where} warned: {escaped(first) if first else w.category.__name__}"


# What Unwritten names the standard output by: a closed pipe there (its
# reader gone) ends the run quietly, one anywhere else is a failed write.
STANDARD_OUTPUT = "the standard output"


class Unwritten(Exception):
    """What the run could not write (`what`: the standard output, the
    figure), `error` the OSError: a full disk, a closed pipe."""

    def __init__(self, what, error):
        why = os.strerror(error.errno) if error.errno else what_failed(error)
        super().__init__(f"{what} cannot be written ({why})")
        self.what, self.error = what, error


class _Watched:
    """A stream whose failed writes are Unwritten, told apart from any other
    OSError a step raises."""

    def __init__(self, stream):
        self._stream = stream

    def __getattr__(self, name):
        return getattr(self._stream, name)

    def _through(self, call, *args):
        try:
            return call(*args)
        except OSError as e:
            raise Unwritten(STANDARD_OUTPUT, e) from None

    def write(self, text):
        return self._through(self._stream.write, text)

    def flush(self):
        return self._through(self._stream.flush)


@contextlib.contextmanager
def stdout_watched():
    """For the block, a write to sys.stdout that fails raises Unwritten."""
    stream = sys.stdout
    sys.stdout = _Watched(stream)
    try:
        yield
    finally:
        sys.stdout = stream


class Steps:
    """Prints each step's name as it starts and its time as it ends (so a long
    step shows what is running), and keeps the times. Notes made during a step
    (a part skipped, and why) follow its line. A library's warning during a
    step is one of its notes, never a message on stderr."""

    def __init__(self, quiet=False, interrupted=None):
        """`interrupted`, when given, is called as each step starts and ends:
        it raises KeyboardInterrupt for an interrupt a library swallowed."""
        self.times, self.quiet, self.notes, self.skipped = {}, quiet, [], []
        self.interrupted = interrupted or (lambda: None)

    def __call__(self, name):
        steps = self

        class _Step:
            def __enter__(self):
                steps.interrupted()
                if not steps.quiet:
                    print(f"  {name:<52s}", end="", flush=True)
                self.caught = warnings.catch_warnings(record=True)
                self.warned = self.caught.__enter__()
                self.start = time.perf_counter()

            def __exit__(self, *exc):
                elapsed = time.perf_counter() - self.start
                self.caught.__exit__(*exc)
                ran_out = exc[1] is not None and memory.exhausted(exc[1])
                if ran_out and not hasattr(exc[1], "step"):
                    exc[1].step = name         # the driver's line names it
                if ran_out or isinstance(exc[1], (KeyboardInterrupt, Unwritten)):
                    return                     # the line is left for the driver to end
                for text in dict.fromkeys(map(warned, self.warned)):
                    steps.note(text)
                if exc[0] is None:
                    steps.times[name] = elapsed
                if not steps.quiet:
                    print(f"{elapsed:8.2f} s", flush=True)
                    for text in steps.notes:
                        print(f"    {text}", flush=True)
                steps.notes = []
                if exc[0] is None:
                    steps.interrupted()
        return _Step()

    def say(self, text):
        if not self.quiet:
            print(text, flush=True)

    def note(self, text):
        """A line shown after the running step's time, and kept for the report."""
        self.notes.append(text)
        self.skipped.append(text)

    def skip(self, text):
        """A step not run, and why: a line now, and kept for the report."""
        self.skipped.append(text)
        self.say(f"    {text}")


def report(r):
    print()
    print("Report")
    if "counts_from" in r:
        print(f"  {r['counts_from']}")
    print(f"  cells read {r['cells_read']:,}; after quality control {r['cells_after_qc']:,} "
          f"({', '.join(r['qc_rules'])}; failing: " + ", ".join(f"{k} {v:,}" for k, v in r["qc_removed"].items())
          + ")")
    line = (f"  doublets called {r['doublets_called']:,}" if r["doublets_scored"]
            else "  doublets not called (doublet detection skipped)")
    if "doublets_planted" in r:
        flagged = r["doublets_flagged"]
        among = "" if flagged == r["cells_after_qc"] else f" of the {flagged:,} cells with a planted flag"
        line += (f"; planted {r['doublets_planted']:,}{among}, of which found {r['doublets_found']:,}; "
                 + (f"score AUROC against the planted ones {r['doublet_auroc']:.3f}" if "doublet_auroc" in r
                    else f"no score AUROC against the planted ones: {r['no_doublet_auroc']}"))
    print(line)
    batches = ", none with a batch" if r["none_batched"] else f" in {counted(r['batches'], 'batch', 'batches')}"
    print(f"  cells kept {r['cells_kept']:,}{batches}; "
          + (counted(r["hvg"], "highly variable gene") if r["hvg_selected"] else
             f"the first {counted(r['hvg'], 'gene')} with counts (highly variable genes skipped)"))
    line = f"  Leiden clusters {r['clusters']} (resolution 1.0)"
    if "ari" in r:
        line += f", ARI against the cell types {r['ari']:.3f}"
        if "untyped" in r:
            line += f" (over the cells of known type; {r['untyped']:,} without one)"
    elif "no_ari" in r:
        line += f"; no ARI against the cell types: {r['no_ari']}"
    print(line)
    by = ", ".join(f"{res:g}: {c}" + (f" (ARI {r['ari_by_resolution'][res]:.3f})" if "ari_by_resolution" in r else "")
                   for res, c in r["clusters_by_resolution"].items())
    print(f"  clusters by resolution: {by or 'none (every resolution skipped)'}")
    if "mixing_before" in r:
        sample = "" if r["mixing_cells"] == r["cells_kept"] else f", over {r['mixing_cells']:,} sampled cells"
        print(f"  batch mixing (neighbours from other batches / expected{sample}): before correction "
              f"{r['mixing_before']:.3f}, after {r['mixing_after']:.3f}")
    if "tmm_range" in r:
        print(f"  TMM factors of the {r['pseudobulk_samples']} pseudobulk samples: "
              f"{r['tmm_range'][0]:.3f} to {r['tmm_range'][1]:.3f}")
    if r["markers"] is not None:
        lfc = "tmm_range" in r
        print("  top markers per cluster (detection rate, detection fold change"
              + (", pseudobulk log2 fold change):" if lfc else "):"))
        for c, genes in r["markers"].items():
            text = "; ".join(f"{escaped(g)} {d:.2f} "
                             + ("not detected outside" if not np.isfinite(f) else f"{f:.1f}x")
                             + ("" if l is None else f" {l:+.1f}") for g, d, f, l in genes)
            why = r.get("markers_without_lfc", {}).get(c)
            print(f"    {c:>3}: {text or 'none on the front'}"
                  + (f" (no pseudobulk log2 fold change: {why})" if why else ""))
    for text in r["skipped"]:
        print(f"  {text}")
    total = sum(r["times"].values())
    print(f"  total time {total:.1f} s; figure: {escaped(r['png'])}")
