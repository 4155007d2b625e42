"""Runs a batch of mutated calls in this process, for fuzz/run.py.

    python -P fuzz/child.py BATCH PROGRESS_FD DRIVER_PID   (from the driver)
    python -P fuzz/child.py --replay CASE                  (one saved case, by hand)

Before each call it writes "start <id>" to the progress descriptor and after
it "done <id> <outcome> <seconds>", the outcome being "ok" or the name of
the Python exception the call raised, prefixed by "written/" when the call
wrote the bytes a "view" mutation made two arguments share. A call that never
reports done killed the process or ran past its limit. The child ends with
the driver, however the driver ends.

A "rewrite" or "share" case makes its call over and over for a while, as
another thread writes one argument in a loop or as a second thread makes the
same call; its outcome is "MemoryError" if any call raised that, else "ok"
(a garbage result or any other exception is the writer's fault).
"""
import collections
import copy
import ctypes
import importlib
import os
import pickle
import signal
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import mutate  # noqa: E402
from record import Axes, FileDescriptor  # noqa: E402


class Resolver:
    """Turns placeholders into live objects for one call and releases them after."""

    def __init__(self, scratch):
        self.scratch, self.fds, self.figures = scratch, [], []

    def value(self, v):
        if isinstance(v, FileDescriptor):
            path = os.path.join(self.scratch, f"file{len(self.fds)}")
            with open(path, "wb") as f:
                f.write(v.content)
            fd = os.open(path, os.O_RDONLY)
            self.fds.append(fd)
            return fd
        if isinstance(v, Axes):
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
            fig, ax = plt.subplots(figsize=(4, 3), dpi=50)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                ax.set_xscale(v.scale)
                ax.set_yscale(v.scale)
                ax.set_xlim(*v.xlim)
                ax.set_ylim(*v.ylim)
            self.figures.append(fig)
            return ax
        return v

    def release(self):
        for fd in self.fds:
            os.close(fd)
        if self.figures:
            import matplotlib.pyplot as plt
            for fig in self.figures:
                plt.close(fig)
        self.fds, self.figures = [], []


def module_of(level, call):
    # "import" names a module outside the package (the driver's own tests use one).
    return importlib.import_module(call.get("import") or f"sorvel.{level}.{call['module']}")


def function_of(level, call):
    f = getattr(module_of(level, call), call["function"])
    return f[call["key"]] if call["key"] else f


def is_view(case):
    return case["mutation"] is not None and case["mutation"][1] == "view"


# How long a rewrite or share case keeps calling (at least twice), and at most how often.
RACE_SECONDS = 1.0
RACE_CALLS = 5000
# The interpreter's thread switch interval during races: short, so that the
# writer also runs while a call holds the lock (its checks) and a refused
# call does not leave the writer's contents in place for the next ones.
RACE_SWITCH_SECONDS = 1e-5


def calls_racing(function, args, kwargs, seconds, threads=1):
    """Outcomes (name -> count) of calls made for `seconds`, by `threads` threads at once."""
    outcomes = collections.Counter()
    lock = threading.Lock()
    deadline = time.perf_counter() + seconds

    def worker():
        n = 0
        while n < 2 or (n < RACE_CALLS and time.perf_counter() < deadline):
            try:
                function(*args, **kwargs)
                outcome = "ok"
            except Exception as e:  # the writer's contents may be refused in any way
                outcome = type(e).__name__
            with lock:
                outcomes[outcome] += 1
            n += 1

    workers = [threading.Thread(target=worker) for _ in range(threads - 1)]
    for w in workers:
        w.start()
    worker()
    for w in workers:
        w.join()
    return outcomes


def run_race(level, case, resolver, seconds):
    call, (slot, kind, detail) = case["call"], case["mutation"]
    args, kwargs = mutate.apply(call, None)
    args = [resolver.value(a) for a in args]
    kwargs = {k: resolver.value(v) for k, v in kwargs.items()}
    function = function_of(level, call)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(RACE_SWITCH_SECONDS)
    try:
        if kind == "share":
            outcomes = calls_racing(function, args, kwargs, seconds, threads=detail)
        else:
            target = mutate.slot_value({"args": args, "kwargs": kwargs}, slot)
            if not target.flags.writeable:
                # An input recorded read-only: the writer needs a writable twin.
                target = target.copy()
                mutate.set_slot(args, kwargs, slot, target)
            with mutate.rewritten(target, mutate.rewrite_variants(target)):
                outcomes = calls_racing(function, args, kwargs, seconds)
    finally:
        sys.setswitchinterval(interval)
        resolver.release()
    return "MemoryError" if outcomes["MemoryError"] else "ok"


def run_one(level, case, resolver, race_seconds=RACE_SECONDS):
    if case["mutation"] is not None and case["mutation"][1] in ("rewrite", "share"):
        return run_race(level, case, resolver, race_seconds)
    call, shared = case["call"], None
    # The very same array may be an in-place pair: it is judged like any mutation.
    view = is_view(case) and not mutate.same_array(call, case["mutation"])
    args, kwargs = mutate.apply(call, case["mutation"], case["where"])
    if view:
        shared = mutate.slot_value({"args": args, "kwargs": kwargs}, case["mutation"][0])
        before = shared.tobytes()
    args = [resolver.value(a) for a in args]
    kwargs = {k: resolver.value(v) for k, v in kwargs.items()}
    try:
        function_of(level, call)(*args, **kwargs)
        outcome = "ok"
    except BaseException as e:  # a Python exception is an acceptable end of a call
        outcome = type(e).__name__
    finally:
        resolver.release()
    return "written/" + outcome if view and shared.tobytes() != before else outcome


PR_SET_PDEATHSIG = 1


def end_with(driver):
    """Has the kernel kill this process when the driver ends. The child is in a
    session of its own (the driver's timeout kills that session), so a signal
    to the driver's group, as at CI's time limit, does not reach it; and a
    hanging call may hold the interpreter lock, where no handler would run:
    hence SIGKILL. The kernel sends it when the driver's thread that started
    this process ends, and that thread waits for it. A driver that ended
    before the request was made is no longer this process's parent."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    if os.getppid() != driver:
        sys.exit(f"child.py: the driver (process {driver}) ended before this child started")


def main():
    if sys.argv[1] == "--replay":
        with open(sys.argv[2], "rb") as f:
            batch = pickle.load(f)
        case = batch["cases"][0]
        args, kwargs = mutate.apply(case["call"], case["mutation"], case["where"])
        print("replaying", mutate.describe_call(case["call"], args, kwargs, case["names"]),
              "|", mutate.describe_mutation(case["mutation"], case["names"]), flush=True)
        with tempfile.TemporaryDirectory() as scratch:
            print("outcome:", run_one(batch["level"], case, Resolver(scratch)))
        return
    end_with(int(sys.argv[3]))
    with open(sys.argv[1], "rb") as f:
        batch = pickle.load(f)
    progress = os.fdopen(int(sys.argv[2]), "w", buffering=1)
    # Modules that print (verbose progress) must not fill a pipe nobody reads.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    sys.stdout = open(os.devnull, "w")
    np.seterr(all="ignore")
    for case in batch["cases"]:
        module_of(batch["level"], case["call"])
        if is_view(case):
            # The call as recorded, whatever the calls before it wrote into the
            # arrays they share with it: whether this one writes is judged by bytes.
            case["call"] = copy.deepcopy(case["call"])
    progress.write("ready\n")
    with tempfile.TemporaryDirectory(dir=batch.get("scratch")) as scratch:
        resolver = Resolver(scratch)
        for case in batch["cases"]:
            progress.write(f"start {case['id']}\n")
            start = time.perf_counter()
            outcome = run_one(batch["level"], case, resolver, batch.get("race_seconds", RACE_SECONDS))
            progress.write(f"done {case['id']} {outcome} {time.perf_counter() - start:.3f}\n")
    progress.close()


if __name__ == "__main__":
    main()
