"""Calls made while another Python thread writes their arguments.

The kernels release the interpreter lock, so any Python thread may write any
argument while they run. Wrong values in the outputs are then the caller's
fault, but the call must still end in a result or an exception: no crash, no
sanitizer report, no hang, no write outside the arguments. These helpers run a
call over and over while that happens; under the sanitizer build a read or
write out of bounds is reported, under the release build it usually crashes.
"""
import os
import pathlib
import sys
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "fuzz"))

# The fuzz run's writer thread and misaligned copies, which the tests share.
from mutate import misaligned, rewritten  # noqa: E402, F401


# Under the sanitizers a call runs several times slower: these loops make a
# quarter of their rounds there (at least a few, so that every path is still
# met), and all of them in the release pass.
SANITIZED = os.environ.get("SORVEL_SANITIZE") == "1"


def scaled(rounds):
    return max(min(rounds, 4), rounds // 4) if SANITIZED else rounds


def bad_contents(a, high=None):
    """Contents of `a`'s shape and dtype that a check must refuse: the type's
    largest and smallest values in every 7th entry, `high` (the first value out
    of range, where there is one) in every 7th entry, and `a` reversed."""
    out = []
    if a.dtype.kind in "iu":
        info = np.iinfo(a.dtype)
        extremes = [info.max, info.min] + ([high] if high is not None else [])
    else:
        extremes = [np.nan, np.inf, -np.inf] + ([high] if high is not None else [])
    for value in extremes:
        b = a.copy()
        b.reshape(-1)[::7] = value
        out.append(b)
    out.append(a[::-1].copy() if a.ndim == 1 else a.reshape(-1)[::-1].reshape(a.shape).copy())
    return out


def while_rewritten(call, target, variants, rounds=40):
    """Makes `call()` `rounds` times (scaled()) while a thread writes `target`, in turn,
    with each of `variants` and its own first contents. Returns the calls'
    outcomes: "ok" or the name of the exception raised. `target` holds its
    first contents again afterwards."""
    outcomes = []
    with rewritten(target, variants):
        for _ in range(scaled(rounds)):
            try:
                call()
                outcomes.append("ok")
            except (ValueError, IndexError, OverflowError) as e:
                outcomes.append(type(e).__name__)
    return outcomes


def same_bits(got, want):
    for g, w in zip(got, want, strict=True):
        np.testing.assert_array_equal(np.ascontiguousarray(g).view(np.uint8),
                                      np.ascontiguousarray(w).view(np.uint8))


def assert_outlives_rewrites(call, target, variants, written, rounds, pause=0.0):
    """While a thread rewrites `target` (while_rewritten), every `call()` ends
    in a result or a ValueError; once the writes stop, a call leaves the arrays
    `written()` gives bit for bit as a call before them did. `pause` seconds
    before each call under the writes let the writer run between calls that
    are refused with the lock held throughout."""
    call()
    clean = [np.copy(o) for o in written()]

    def paced():
        time.sleep(pause)
        call()

    outcomes = while_rewritten(paced if pause else call, target, variants, rounds=rounds)
    assert set(outcomes) <= {"ok", "ValueError"}, outcomes
    call()
    same_bits(written(), clean)


def assert_outlives_sharing(call, written, threads=3, rounds=20):
    """`threads` threads making `call()` at once, sharing its outputs, all end
    in a result; a call alone afterwards leaves the arrays `written()` gives
    bit for bit as a call before them did."""
    call()
    clean = [np.copy(o) for o in written()]
    assert all(o == ["ok"] * scaled(rounds) for o in in_threads(call, threads=threads, rounds=rounds))
    call()
    same_bits(written(), clean)


def in_threads(call, threads=2, rounds=20):
    """Makes `call()` `rounds` times (scaled()) in each of `threads` threads at once (so
    they share whatever outputs it writes). Returns each thread's outcomes, as
    while_rewritten does."""
    outcomes = [[] for _ in range(threads)]
    errors = []

    def worker(k):
        try:
            for _ in range(scaled(rounds)):
                try:
                    call()
                    outcomes[k].append("ok")
                except (ValueError, IndexError, OverflowError) as e:
                    outcomes[k].append(type(e).__name__)
        except BaseException as e:  # reported by the caller's thread
            errors.append(e)

    workers = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if errors:
        raise errors[0]
    return outcomes
