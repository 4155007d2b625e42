"""Calls made while another Python thread writes their arguments.

The kernels release the interpreter lock, so any Python thread may write any
argument while they run. Wrong values in the outputs are then the caller's
fault, but the call must still end in a result or an exception: no crash, no
sanitizer report, no hang, no write outside the arguments. These helpers run a
call over and over while that happens; under the sanitizer build a read or
write out of bounds is reported, under the release build it usually crashes.
"""
import pathlib
import sys
import threading

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "fuzz"))

from mutate import rewritten  # noqa: E402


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
    """Makes `call()` `rounds` times while a thread writes `target`, in turn,
    with each of `variants` and its own first contents. Returns the calls'
    outcomes: "ok" or the name of the exception raised. `target` holds its
    first contents again afterwards."""
    outcomes = []
    with rewritten(target, variants):
        for _ in range(rounds):
            try:
                call()
                outcomes.append("ok")
            except (ValueError, IndexError, OverflowError) as e:
                outcomes.append(type(e).__name__)
    return outcomes


def in_threads(call, threads=2, rounds=20):
    """Makes `call()` `rounds` times in each of `threads` threads at once (so
    they share whatever outputs it writes). Returns each thread's outcomes, as
    while_rewritten does."""
    outcomes = [[] for _ in range(threads)]
    errors = []

    def worker(k):
        try:
            for _ in range(rounds):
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
