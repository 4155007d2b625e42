"""Bounded mutation fuzz of the native modules under the sanitizer build.

    python fuzz/run.py --corpus CORPUS --package PACKAGE_DIR [--seed N] [--jobs N]
                       [--timeout SECONDS] [--per-argument N] [--views-per-argument N]
                       [--only MODULE[.FUNCTION]]

Takes the valid calls that fuzz/record.py kept while the suite ran, and for
every function makes mutated copies of them, one argument changed at a time
(shortened, emptied and lengthened arrays, out-of-range indices, NaN and
inf, None, other element types, read-only and strided arrays, swapped arrays,
views of another argument's memory, extreme scalars). The copies run in
child processes under the sanitizer runtime, several per child; each call
has a time limit. A Python exception is an acceptable outcome, except
MemoryError (the inputs are small); a signal, a sanitizer report, an exit
without finishing or a call past its limit is a failure too, printed with the
call that caused it and saved for `./dev fuzz --replay FILE`. Exits 1 when
any call failed. Deterministic for a given corpus and seed. The children end
with the driver however it ends, a SIGKILL to it or to its group too; Ctrl-C
ends the run with one line and exit status 130.

A mutation that makes one array argument a view of another's memory (other
than the very same array, which may be an in-place pair) has narrower ends:
a return or a refusal (ValueError, TypeError, or IndexError for positions the
bytes make out of range) that left the shared bytes as they were. A call that
wrote them had an output overlapping another argument; any other exception
fails too.

Races: the kernels release the interpreter lock, so another Python thread
may write any argument while they run. Up to --races-per-function cases of
each function take its largest recorded call and make it over and over for
--race-seconds while a thread writes one of its arrays in a loop (extreme,
out-of-range and reversed contents, then the recorded ones again), or while
a second thread makes the very same call, sharing its outputs. Any result
and any exception but MemoryError is an acceptable end there (the values
were the writer's); a signal, a sanitizer report or a hang is not.

Environment: FUZZ_SEED, FUZZ_JOBS, FUZZ_CALL_TIMEOUT, FUZZ_PER_ARGUMENT,
FUZZ_VIEWS_PER_ARGUMENT, FUZZ_RACES_PER_FUNCTION and FUZZ_RACE_SECONDS
override the defaults of the options; FUZZ_PRELOAD is
the sanitizer runtime to load into the children (the `dev` script sets it).
"""
import argparse
import collections
import os
import pickle
import queue
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import mutate  # noqa: E402
import params  # noqa: E402

# Recorded calls mutated per function (the smallest of each shape first).
CALLS_PER_FUNCTION = 3
# Mutated calls per child process.
BATCH = 24
# A child must import its modules within this many seconds.
STARTUP_LIMIT = 120
# The ends of a call whose arguments share memory ("view" mutations) that are
# no failure, provided the shared bytes are as they were (else the child
# reports "written/" and the end).
VIEW_OUTCOMES = ("ok", "ValueError", "TypeError", "IndexError")


def env_default(name, default, kind=int):
    value = os.environ.get(name)
    return kind(value) if value not in (None, "") else default


def available_mb():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 8192


def call_size(call):
    def size(v):
        if isinstance(v, np.ndarray):
            return v.size
        if isinstance(v, (list, tuple)):
            return sum(size(e) for e in v)
        return 1
    return sum(size(a) for a in call["args"]) + sum(size(v) for v in call["kwargs"].values())


def pick_calls(calls):
    """A few calls of one function: the smallest, then the smallest of other shapes."""
    chosen, keys = [], set()
    for call in sorted(calls, key=call_size):
        key = (call["key"], tuple(mutate.describe_value(a).split("[")[0] for a in call["args"]),
               tuple(sorted(call["kwargs"])))
        if key not in keys:
            keys.add(key)
            chosen.append(call)
    for call in sorted(calls, key=call_size):
        if len(chosen) >= CALLS_PER_FUNCTION:
            break
        if not any(c is call for c in chosen):
            chosen.append(call)
    return chosen[:CALLS_PER_FUNCTION]


def take(variants, key_of, limit, rng):
    """Up to `limit` of one argument's mutations (described -> [(call, mutation)]),
    in a seeded order: the kinds (`key_of` a mutation) in turn, so that no kind
    with many values crowds out the others, and every distinct mutation once
    (on one of the recorded calls) before any is repeated on another."""
    kinds = collections.defaultdict(list)
    for described, found in sorted(variants.items()):
        kinds[repr(key_of(found[0][1]))].append(found)
    order = sorted(kinds)
    rng.shuffle(order)
    queues = {}
    for k in order:
        rng.shuffle(kinds[k])
        for found in kinds[k]:
            rng.shuffle(found)
        # Every value of the kind once, then the same values on other calls.
        depth = max(len(v) for v in kinds[k])
        queues[k] = [v[r] for r in range(depth) for v in kinds[k] if r < len(v)]
    picked = []
    for r in range(max(len(q) for q in queues.values())):
        for k in order:
            if r < len(queues[k]) and len(picked) < limit:
                picked.append(queues[k][r])
    return picked


def kind_key(mutation):
    slot, kind, detail = mutation
    return (slot[2:], kind, detail if kind in ("short", "empty", "long") else None)


def plan(corpus, per_argument, seed, only, names, views_per_argument=0, races_per_function=0):
    """The mutated calls of every function: for each of its arguments up to
    `per_argument` mutations (take()), then up to `views_per_argument` that make
    it a view of another array argument, the other arguments in turn, then up
    to `races_per_function` races on its largest recorded call (the shared call
    first, then rewritten arguments). The views and the races draw from
    generators of their own, so they leave the other mutations as they were."""
    rng = np.random.default_rng(seed)
    view_rng = np.random.default_rng([seed, 1])
    race_rng = np.random.default_rng([seed, 2])
    cases = []

    def add(picked, calls, param_names, draw):
        for c, mutation in picked:
            cases.append({"id": len(cases), "call": calls[c], "mutation": mutation, "names": param_names,
                          "where": int(draw.integers(0, 2**31))})

    for (module, function) in sorted(corpus["calls"]):
        if only and not any(o in (module, f"{module}.{function}") for o in only):
            continue
        recorded = corpus["calls"][(module, function)]
        calls = pick_calls(recorded)
        param_names = names.get(function, ())
        # argument name -> distinct mutation -> [(call, mutation)]
        arguments = collections.defaultdict(lambda: collections.defaultdict(list))
        views = collections.defaultdict(lambda: collections.defaultdict(list))
        for c, call in enumerate(calls):
            for slot in mutate.slots(call):
                name = str(param_names[slot[1]] if slot[0] == "args" and slot[1] < len(param_names)
                           else slot[1])
                for mutation in mutate.kinds(call, slot, name):
                    try:
                        mutate.apply(call, mutation)
                    except Exception:  # a mutation that does not fit this argument
                        continue
                    arguments[name][mutate.describe_mutation(mutation, param_names)].append((c, mutation))
            if views_per_argument:
                siblings = [r for r in recorded if r["key"] == call["key"]]
                for mutation in mutate.view_kinds(call, siblings, param_names):
                    name = mutate.slot_name(mutation[0], param_names)
                    views[name][mutate.describe_mutation(mutation, param_names)].append((c, mutation))
        picked = []
        for name in sorted(arguments):
            picked += take(arguments[name], kind_key, per_argument, rng)
        rng.shuffle(picked)
        add(picked, calls, param_names, rng)
        picked = []
        for name in sorted(views):
            picked += take(views[name], lambda m: mutate.slot_name(m[2][0], param_names),
                           views_per_argument, view_rng)
        view_rng.shuffle(picked)
        add(picked, calls, param_names, view_rng)
        if races_per_function:
            largest = max(recorded, key=call_size)
            races = mutate.rewrite_kinds(largest)
            shared = [r for r in races if r[1] == "share"]
            rewrites = [r for r in races if r[1] == "rewrite"]
            race_rng.shuffle(rewrites)
            add([(0, r) for r in (shared + rewrites)[:races_per_function]], [largest], param_names,
                race_rng)
    return cases


class Runner:
    def __init__(self, args, cases):
        self.args, self.cases = args, cases
        self.work = os.path.abspath(args.work)
        self.outcomes = {}        # id -> "ok", the exception's name, or "FAIL"
        self.failures = {}        # id -> (kind, detail, saved case, child folder)
        self.lock = threading.Lock()
        self.serial = 0
        self.errors = []
        self.durations = {}       # id -> seconds the call took
        self.stop = threading.Event()
        self.live = set()         # the running children's pids, each its session's id
        self.interrupted = threading.Event()

    def env(self, log_dir):
        env = dict(os.environ)
        env.update({
            "PYTHONPATH": os.pathsep.join([self.args.package, HERE]),
            "LD_PRELOAD": os.environ.get("FUZZ_PRELOAD", ""),
            # Runaway allocations end as an exception or a report, not as the host's OOM.
            "ASAN_OPTIONS": ":".join([
                "detect_leaks=0", "allocator_may_return_null=1", "abort_on_error=1",
                f"max_allocation_size_mb={self.args.max_allocation_mb}",
                f"hard_rss_limit_mb={self.args.rss_limit_mb}",
                f"log_path={log_dir}/asan"]),
            "UBSAN_OPTIONS": f"print_stacktrace=1:halt_on_error=1:log_path={log_dir}/ubsan",
            # Bounds the threads a huge num_threads can start on the shared host;
            # results must not depend on the team size granted anyway.
            "OMP_THREAD_LIMIT": str(self.args.thread_limit),
            "SORVEL_SANITIZE": "1",
        })
        return env

    def child(self, cases):
        """Runs `cases` in one child. Returns the outcomes of the calls that ended, the
        id of the call that was running when the child failed, the failure
        (kind, detail) or None, and the child's folder (its logs)."""
        with self.lock:
            self.serial += 1
            name = f"child{self.serial}"
        scratch = os.path.join(self.work, name)
        os.makedirs(scratch, exist_ok=True)
        batch = os.path.join(scratch, "batch.pkl")
        with open(batch, "wb") as f:
            pickle.dump({"level": self.args.level, "cases": cases, "scratch": scratch,
                         "race_seconds": self.args.race_seconds}, f, protocol=5)
        env = self.env(scratch)
        # Started under the lock that end_children() takes, so that none starts after it.
        with self.lock:
            if self.interrupted.is_set():
                return {}, None, None, scratch
            read_end, write_end = os.pipe()
            stderr = open(os.path.join(scratch, "stderr"), "wb")
            proc = subprocess.Popen([sys.executable, "-P", os.path.join(HERE, "child.py"), batch,
                                     str(write_end), str(os.getpid())],
                                    pass_fds=(write_end,), env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
            self.live.add(proc.pid)
        os.close(write_end)
        stderr.close()
        finished, current, buffer, started = {}, None, b"", False
        deadline = time.monotonic() + STARTUP_LIMIT
        timed_out = False
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    timed_out = True
                    break
                ready, _, _ = select.select([pipe], [], [], left)
                if not ready:
                    continue
                chunk = pipe.read(65536)
                if not chunk:
                    break
                buffer += chunk
                *lines, buffer = buffer.split(b"\n")
                for line in lines:
                    if not line.strip():
                        continue
                    word, *rest = line.decode().split()
                    if word == "ready":
                        started = True
                    elif word == "start":
                        current = int(rest[0])
                        deadline = time.monotonic() + self.args.timeout
                    elif word == "done":
                        finished[int(rest[0])] = rest[1]
                        if len(rest) > 2:
                            with self.lock:
                                self.durations[int(rest[0])] = float(rest[2])
                        current = None
                        deadline = time.monotonic() + STARTUP_LIMIT
        if timed_out:
            os.killpg(proc.pid, signal.SIGKILL)
        status = proc.wait()
        with self.lock:
            self.live.discard(proc.pid)
        if self.interrupted.is_set():
            return finished, None, None, scratch   # killed by end_children(): no fault of the call
        reports = sorted(n for n in os.listdir(scratch) if n.startswith(("asan.", "ubsan.")))
        failure = None
        if timed_out:
            failure = ("timeout", f"ran past {self.args.timeout:g} s" if current is not None
                       else "child did not start in time")
        elif reports:
            summary = self.summary(scratch, reports)
            # With allocator_may_return_null the runtime only warns of an allocation
            # it refused, and the call goes on to raise MemoryError.
            kind = "memory" if "failed to allocate" in summary and "SUMMARY" not in summary else "sanitizer"
            failure = (kind, summary)
        elif status < 0:
            failure = ("signal", signal.Signals(-status).name + self.stderr_tail(scratch))
        elif status != 0 or len(finished) != len(cases):
            failure = ("exit", f"status {status}" + self.stderr_tail(scratch))
        if failure is not None and not started:
            # Not one call ran: the build or the environment is broken, not a module.
            raise RuntimeError(f"a child process did not start ({failure[0]}, {failure[1]})")
        if failure is None:
            shutil.rmtree(scratch, ignore_errors=True)
        if failure is not None and current is None:
            current = next((c["id"] for c in cases if c["id"] not in finished), None)
        return finished, current, failure, scratch

    @staticmethod
    def view_failure(case, outcome):
        slot, _, (source, _, _, _) = case["mutation"]
        where, other = (mutate.slot_name(s, case["names"]) for s in (slot, source))
        if outcome.startswith("written/"):
            end = "returned" if outcome == "written/ok" else "raised " + outcome.split("/")[1]
            return ("overlap", f"wrote the memory {where} shares with {other} ({end})")
        return ("overlap", f"raised {outcome} for {where} sharing memory with {other}, "
                           "not " + ", ".join(VIEW_OUTCOMES[1:]))

    @staticmethod
    def summary(scratch, reports):
        lines = []
        for name in reports:
            with open(os.path.join(scratch, name), errors="replace") as f:
                text = f.read().splitlines()
            lines += [l for l in text if "SUMMARY" in l or "runtime error" in l or "failed to allocate" in l
                      or "Sanitizer:" in l][:2] or text[:1]
        return " | ".join(l.strip() for l in lines)[:400]

    @staticmethod
    def stderr_tail(scratch):
        try:
            with open(os.path.join(scratch, "stderr"), errors="replace") as f:
                tail = [l.strip() for l in f.read().splitlines() if l.strip()][-2:]
        except OSError:
            return ""
        return (": " + " | ".join(tail))[:300] if tail else ""

    def run_batch(self, cases, alone=False):
        """Runs the cases, splitting at a failure: the failing call is run again
        alone, and, if it passes alone, the calls before it one per child."""
        while cases:
            finished, failed, failure, scratch = self.child(cases)
            with self.lock:
                self.outcomes.update(finished)
            for case in cases:
                # Inputs here are small: running out of memory means scratch sized
                # from something other than the call's own arrays.
                if finished.get(case["id"]) == "MemoryError":
                    args, kwargs = mutate.apply(case["call"], case["mutation"], case["where"])
                    size = call_size({"args": args, "kwargs": kwargs})
                    self.fail(case, ("memory", f"MemoryError on inputs of {size} elements"), None)
                elif (case["mutation"] and case["mutation"][1] == "view"
                      and not mutate.same_array(case["call"], case["mutation"])
                      and finished.get(case["id"], "ok") not in VIEW_OUTCOMES):
                    self.fail(case, self.view_failure(case, finished[case["id"]]), None)
            if failure is None:
                return
            if (failure[0] == "memory" and len(finished) == len(cases)
                    and "MemoryError" in finished.values()):
                return  # the refused allocation was that call's, reported above
            index = next((k for k, c in enumerate(cases) if c["id"] == failed), len(cases) - 1)
            case = cases[index]
            if alone or len(cases) == 1 or failure[0] == "timeout":
                self.fail(case, failure, scratch)
            else:
                _, _, again, scratch2 = self.child([case])
                if again is not None:
                    self.fail(case, again, scratch2)
                else:
                    shutil.rmtree(scratch2, ignore_errors=True)
                    before = len(self.failures)
                    for earlier in cases[:index]:
                        self.run_batch([earlier], alone=True)
                    if len(self.failures) == before:
                        self.fail(case, (failure[0], failure[1] + " (only after the calls before it "
                                         "in the same process)"), scratch)
                    with self.lock:
                        self.outcomes.setdefault(case["id"], "ok")
            cases = cases[index + 1:]

    def fail(self, case, failure, scratch):
        """Records a failing call, saves it for a replay and prints it."""
        with self.lock:
            if case["id"] in self.failures:
                return
        saved = os.path.join(self.work, f"failure-{case['id']}.pkl")
        with open(saved, "wb") as f:
            pickle.dump({"level": self.args.level, "cases": [case]}, f, protocol=5)
        with self.lock:
            self.failures[case["id"]] = failure + (saved, scratch)
            self.outcomes[case["id"]] = "FAIL"
        args, kwargs = mutate.apply(case["call"], case["mutation"], case["where"])
        print(f"FAIL {failure[0]}: {mutate.describe_call(case['call'], args, kwargs, case['names'])}\n"
              f"     mutation {mutate.describe_mutation(case['mutation'], case['names'])}\n"
              f"     {failure[1]}\n" + (f"     logs: {scratch}\n" if scratch else "") +
              f"     replay: ./dev fuzz --replay {saved}", flush=True)

    def run(self):
        batches = queue.Queue()
        # Batches of one function each: a child imports only what it needs.
        by_function = collections.defaultdict(list)
        for case in self.cases:
            by_function[(case["call"]["module"], case["call"]["function"])].append(case)
        for key in sorted(by_function):
            group = by_function[key]
            for k in range(0, len(group), BATCH):
                batches.put(group[k:k + BATCH])

        def worker():
            while not self.stop.is_set():
                try:
                    batch = batches.get_nowait()
                except queue.Empty:
                    return
                try:
                    self.run_batch(batch)
                except Exception as e:  # the driver's own fault: report it, fail the run
                    with self.lock:
                        self.errors.append(f"{type(e).__name__}: {e}")
                    self.stop.set()

        threads = [threading.Thread(target=worker) for _ in range(self.args.jobs)]
        for t in threads:
            t.start()
        try:
            for t in threads:
                t.join()
        except BaseException:
            # Ctrl-C: the running calls end now, not at their limit, and the threads return.
            self.end_children()
            raise

    def end_children(self):
        """Kills the running children's sessions; no more start, none counts as a failure."""
        with self.lock:
            self.interrupted.set()
            self.stop.set()
            for pid in self.live:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpus", required=True)
    p.add_argument("--package", required=True, help="package tree of the sanitizer build")
    p.add_argument("--level", default=None)
    p.add_argument("--work", default=None, help="scratch and saved failures (default: next to the corpus)")
    p.add_argument("--seed", type=int, default=env_default("FUZZ_SEED", 20261215))
    p.add_argument("--jobs", type=int, default=env_default("FUZZ_JOBS", len(os.sched_getaffinity(0))))
    p.add_argument("--timeout", type=float, default=env_default("FUZZ_CALL_TIMEOUT", 15.0, float))
    p.add_argument("--per-argument", type=int, default=env_default("FUZZ_PER_ARGUMENT", 25),
                   help="mutated calls per argument of each function")
    p.add_argument("--views-per-argument", type=int, default=env_default("FUZZ_VIEWS_PER_ARGUMENT", 8),
                   help="further mutated calls per array argument that make it a view of another")
    p.add_argument("--races-per-function", type=int, default=env_default("FUZZ_RACES_PER_FUNCTION", 8),
                   help="calls of each function made while another thread writes an argument "
                        "or makes the same call")
    p.add_argument("--race-seconds", type=float, default=env_default("FUZZ_RACE_SECONDS", 1.0, float),
                   help="how long each race keeps calling")
    p.add_argument("--max-allocation-mb", type=int, default=2048,
                   help="larger allocations fail (MemoryError or a report)")
    p.add_argument("--rss-limit-mb", type=int, default=None,
                   help="a child past this resident size is stopped with a report "
                        "(default: a share of the available memory, at most 3072)")
    p.add_argument("--thread-limit", type=int, default=256)
    p.add_argument("--only", nargs="*", default=[], help="modules or module.function to fuzz")
    args = p.parse_args()
    if args.rss_limit_mb is None:
        args.rss_limit_mb = max(512, min(3072, available_mb() // (2 * max(args.jobs, 1))))
    with open(args.corpus, "rb") as f:
        corpus = pickle.load(f)
    args.level = args.level or corpus["level"]
    args.work = args.work or os.path.join(os.path.dirname(os.path.abspath(args.corpus)), "fuzz")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    cases = plan(corpus, args.per_argument, args.seed, args.only, params.parameter_names(),
                 args.views_per_argument, args.races_per_function)
    print(f"fuzz: {len(cases)} mutated calls of {len({(c['call']['module'], c['call']['function']) for c in cases})}"
          f" functions, seed {args.seed}, {args.jobs} jobs, {args.timeout:g} s per call, "
          f"{args.rss_limit_mb} MB per child", flush=True)
    start = time.monotonic()
    runner = Runner(args, cases)
    runner.run()
    elapsed = time.monotonic() - start

    recorded = collections.Counter()
    for (module, _), calls in corpus["calls"].items():
        recorded[module] += len(calls)
    never = sorted(f"{m}.{f}" for (m, f), info in corpus["functions"].items()
                   if not corpus["calls"].get((m, f)) and (not args.only or m in args.only))
    made, ran, raised, failed = (collections.Counter() for _ in range(4))
    for case in cases:
        m = case["call"]["module"]
        made[m] += 1
        outcome = runner.outcomes.get(case["id"])
        if outcome == "FAIL":
            failed[m] += 1
        elif outcome is not None:
            ran[m] += 1
            raised[m] += outcome != "ok"
    print(f"\n{'module':<12} {'recorded':>8} {'made':>6} {'ran':>6} {'raised':>6} {'failed':>6}")
    for m in sorted(made):
        print(f"{m:<12} {recorded[m]:>8} {made[m]:>6} {ran[m]:>6} {raised[m]:>6} {failed[m]:>6}")
    print(f"{'total':<12} {sum(recorded[m] for m in made):>8} {sum(made.values()):>6} {sum(ran.values()):>6} "
          f"{sum(raised.values()):>6} {sum(failed.values()):>6}   ({elapsed:.0f} s)")
    slow = sorted(((t, i) for i, t in runner.durations.items() if i not in runner.failures), reverse=True)[:3]
    if slow:
        by_id = {c["id"]: c for c in cases}
        print("slowest calls: " + "; ".join(
            f"{t:.1f} s {by_id[i]['call']['module']}.{by_id[i]['call']['function']} "
            f"({mutate.describe_mutation(by_id[i]['mutation'], by_id[i]['names'])})" for t, i in slow))
    kinds = collections.Counter(o for o in runner.outcomes.values() if o not in ("ok", "FAIL"))
    print("exceptions: " + ", ".join(f"{k} {n}" for k, n in kinds.most_common()))
    # The less usual ones, by function, for a look.
    unusual = collections.Counter(
        (runner.outcomes[c["id"]], f"{c['call']['module']}.{c['call']['function']}") for c in cases
        if runner.outcomes.get(c["id"]) not in (None, "ok", "FAIL", "ValueError", "TypeError", "OverflowError"))
    for (kind, where), n in sorted(unusual.items()):
        print(f"  {kind}: {where} {n}")
    if never:
        print("no valid call recorded (not fuzzed): " + ", ".join(never))
    for error in runner.errors:
        print("driver error:", error)
    if runner.failures or runner.errors:
        print(f"\n{len(runner.failures)} failing calls:")
        for i in sorted(runner.failures):
            case = next(c for c in cases if c["id"] == i)
            kind, detail, saved, _ = runner.failures[i]
            print(f"  {case['call']['module']}.{case['call']['function']}: {kind}, "
                  f"{mutate.describe_mutation(case['mutation'], case['names'])} ({os.path.basename(saved)})")
        sys.exit(1)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:   # the running children ended in Runner.run()
        print("fuzz: interrupted", file=sys.stderr)
        sys.exit(130)
