"""Timing helpers shared by the benchmark files of bench/.

Each bench_<module>.py defines ``run(report, args)`` and records rows with
``report.row(...)``: one of our calls against the peer a user would otherwise
call for the same result, timed in the same process and run.
"""
import os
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


def call_cost(fn, number=20000, repeat=5):
    """Best per-call time of a cheap call, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


_stream_arrays = {}


def stream_read_bandwidth(nbytes, threads):
    """Streaming read bandwidth in bytes/s: a plain parallel sum over `nbytes` of
    float64, split among `threads` threads (numpy releases the lock in reductions)."""
    n = max(1, nbytes // 8)
    a = _stream_arrays.get(n)
    if a is None:
        a = _stream_arrays[n] = np.ones(n)
    parts = np.array_split(a, threads)
    with ThreadPoolExecutor(threads) as pool:
        t = best_time(lambda: list(pool.map(np.sum, parts)))
    return a.nbytes / t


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

    def row(self, case, ours, ours_s, peer, peer_s, note=""):
        """One comparison; `note` carries extra figures (bandwidth, memory)."""
        ratio = peer_s / ours_s if ours_s > 0 else float("inf")
        self.rows.append((case, ours, fmt_time(ours_s), peer, fmt_time(peer_s), f"{ratio:.1f}x", note))
        print(f"  {case}: {ours} {fmt_time(ours_s)} vs {peer} {fmt_time(peer_s)} ({ratio:.1f}x) {note}",
              flush=True)

    def markdown(self):
        head = ("case", "ours", "time", "peer", "time", "peer/ours", "notes")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(lines)


def machine_line():
    return f"{os.cpu_count()} cores, numpy {np.__version__}"
