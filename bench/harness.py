"""Timing helpers shared by the benchmark files of bench/.

Each bench_<module>.py defines ``run(report, args)`` and records rows with
``report.row(...)``: one of our calls against the peer a user would otherwise
call for the same result, timed in the same process and run.
"""
import contextlib
import os
import pathlib
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np


def best_time(fn, repeat=5, warmup=1, budget=20.0):
    """Best wall time of fn() over `repeat` runs (fewer if they exceed `budget` seconds)."""
    for _ in range(warmup):
        fn()
    best = float("inf")
    spent = 0.0
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        spent += elapsed
        if spent > budget:
            break
    return best


def interleaved(fns, runs=7, warmup=True):
    """Median wall time of each function over `runs` rounds that call them in
    turn (after one warm-up round, unless the caller ran them already), so
    that a change of load on the shared machine falls on all of them alike."""
    for fn in fns if warmup else ():
        fn()
    times = [[] for _ in fns]
    for _ in range(runs):
        for fn, ts in zip(fns, times):
            start = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - start)
    return [float(np.median(ts)) for ts in times]


def call_cost(fn, number=20000, repeat=5):
    """Best per-call time of a cheap call, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


STREAM_BYTES = 1 << 30


def stream_read_bandwidth(nbytes, threads):
    """Streaming read bandwidth in bytes/s: a plain parallel sum over `nbytes` of
    float64, split among `threads` threads (numpy releases the lock in reductions)."""
    a = np.ones(max(1, nbytes // 8))
    parts = np.array_split(a, threads)
    with ThreadPoolExecutor(threads) as pool:
        t = best_time(lambda: list(pool.map(np.sum, parts)))
    return a.nbytes / t


def copy_bandwidth(nbytes, threads):
    """Bytes copied per second between two warm buffers by `threads` threads
    (numpy's copy releases the lock)."""
    src = np.ones(max(1, nbytes // 8))
    dst = np.zeros_like(src)
    pairs = list(zip(np.array_split(dst, threads), np.array_split(src, threads)))
    with ThreadPoolExecutor(threads) as pool:
        t = best_time(lambda: list(pool.map(lambda p: np.copyto(*p), pairs)))
    return src.nbytes / t


def fresh_mappings():
    """Pins glibc's mmap threshold, so every large allocation is mapped afresh
    and unmapped when freed (the dynamic threshold would otherwise recycle
    resident heap memory and hide a call's scratch from the peak below)."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").mallopt(-3, 128 * 1024)  # M_MMAP_THRESHOLD
    except (OSError, AttributeError):
        pass


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024


def with_peak_rise(fn):
    """(fn(), rise of the peak resident set in bytes above the resident size
    at the start while fn() runs); the rise is None where the kernel cannot
    reset the peak."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return fn(), None
    before = _status("VmRSS:")
    result = fn()
    return result, _status("VmHWM:") - before


def peak_rise(fn):
    """Rise of the peak resident set while fn() runs (see with_peak_rise)."""
    result, rise = with_peak_rise(fn)
    del result
    return rise


def _meminfo(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024


@contextlib.contextmanager
def memory_cap(share=0.6):
    """Caps the address space at its present size plus `share` of the memory
    now available (yields that allowance in bytes), so that a peer asking for
    more than the machine has gets a MemoryError instead of the OOM killer,
    which would end the whole run (and may pick another user's process)."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    try:
        allowance = int(share * _meminfo("MemAvailable:"))
        cap = _status("VmSize:") + allowance
        if hard != resource.RLIM_INFINITY:
            cap = min(cap, hard)
        resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    except (OSError, TypeError, ValueError):
        allowance = None
    try:
        yield allowance
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def fmt_time(s):
    if s < 1e-6:
        return f"{s * 1e9:.0f} ns"
    if s < 1e-3:
        return f"{s * 1e6:.1f} us"
    if s < 1:
        return f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


class Report:
    """Rows of one benchmark run, printed as a Markdown table."""

    def __init__(self):
        self.rows = []
        self.streams = {}

    def stream(self, threads):
        """Streaming read bandwidth (bytes/s) at `threads` threads, measured once
        in this module's run and shown in its section's header."""
        if threads not in self.streams:
            self.streams[threads] = stream_read_bandwidth(STREAM_BYTES, threads)
        return self.streams[threads]

    def share(self, nbytes, seconds, threads):
        """The bytes a call moves per second against the streaming read
        bandwidth at the same thread count: "x GB/s, y% of stream z GB/s"."""
        rate, stream = nbytes / seconds, self.stream(threads)
        return f"{rate / 1e9:.1f} GB/s, {rate / stream:.0%} of stream {stream / 1e9:.1f} GB/s"

    def stream_line(self):
        return "stream read " + ", ".join(f"{self.streams[t] / 1e9:.1f} GB/s at {t} thr"
                                          for t in sorted(self.streams))

    def row(self, case, ours, ours_s, peer, peer_s, note=""):
        """One comparison; `note` carries extra figures (bandwidth, memory)."""
        if peer_s is None or peer_s != peer_s:  # the peer did not run (the note says why)
            peer_time = ratio = "-"
        else:
            peer_time = fmt_time(peer_s)
            ratio = f"{peer_s / ours_s:.1f}x" if ours_s > 0 else "inf"
        self.rows.append((case, ours, fmt_time(ours_s), peer, peer_time, ratio, note))
        print(f"  {case}: {ours} {fmt_time(ours_s)} vs {peer} {peer_time} ({ratio}) {note}", flush=True)

    def markdown(self):
        head = ("case", "ours", "time", "peer", "time", "peer/ours", "notes")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(lines)


def pipeline_example():
    """examples/pipeline.py as a module (its folder put on the path, for the
    modules it imports and a benchmark's own use of them)."""
    import importlib.util
    import sys
    examples = pathlib.Path(__file__).resolve().parent.parent / "examples"
    sys.path.insert(0, str(examples))
    spec = importlib.util.spec_from_file_location("pipeline_example", examples / "pipeline.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


LEVELS = ("x86_64_v2", "x86_64_v3", "x86_64_v4")


def baseline_module(args, name):
    """Module `name` of the level being timed from the --baseline build, or
    None without one. Loaded beside this build's under another package name:
    each build's module file keeps its own state."""
    if not args.baseline:
        return None
    import importlib.machinery
    import importlib.util
    folder = pathlib.Path(args.baseline) / "sorvel" / args.level
    path = next(folder.glob(f"{name}.*.so"))
    spec = importlib.util.spec_from_file_location(
        f"sorvel_baseline.{name}", path, loader=importlib.machinery.ExtensionFileLoader(name, str(path)))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def highest_level():
    """The highest x86-64 level this CPU runs (the same test as dev's highest_level)."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = set(next(line for line in f if line.startswith("flags")).split(":", 1)[1].split())
    except (OSError, StopIteration):
        return "x86_64_v2"
    if not flags >= {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"}:
        return "x86_64_v2"
    if flags >= {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"}:
        return "x86_64_v4"
    return "x86_64_v3"


def other_levels(level):
    """The levels besides `level` that this CPU runs, for figures that set one
    level against another (a higher level's module would stop the process
    with an illegal instruction)."""
    runs = LEVELS[:LEVELS.index(highest_level()) + 1]
    return [other for other in runs if other != level]


def machine_line():
    return f"{os.cpu_count()} cores, numpy {np.__version__}"
