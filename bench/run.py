"""Runs the benchmarks of bench/: ``./dev bench [module ...] [--large] [--level L] [--write]``.

Each bench_<module>.py times our kernels and their peers side by side. With
--write, the tables replace that module's section of bench/RESULTS.md.
"""
import argparse
import importlib
import pathlib
import re
import sys
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))  # run with -P, which leaves the script folder out

import harness  # noqa: E402


def highest_level():
    """The highest x86-64 level this CPU runs (the same test as dev's highest_level)."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = set(next(line for line in f if line.startswith("flags")).split(":", 1)[1].split())
    except (OSError, StopIteration):
        return "x86_64_v2"
    if flags >= {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl", "avx2", "bmi2", "fma", "movbe"}:
        return "x86_64_v4"
    if flags >= {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"}:
        return "x86_64_v3"
    return "x86_64_v2"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("modules", nargs="*", help="modules to time (default: all)")
    parser.add_argument("--large", action="store_true", help="the larger data sets")
    parser.add_argument("--level", default=highest_level(),
                        help="level sub-package to time (default: the highest this CPU runs)")
    parser.add_argument("--write", action="store_true", help="update bench/RESULTS.md")
    args = parser.parse_args()
    names = args.modules or sorted(p.stem[len("bench_"):] for p in here.glob("bench_*.py"))
    results = here / "RESULTS.md"
    text = results.read_text() if results.exists() else "# Benchmark results\n"
    for name in names:
        print(f"== {name} (level {args.level})", flush=True)
        report = harness.Report()
        # The bandwidth the module's figures are set against, measured in its own
        # run before its data takes memory; the module may ask for other thread counts.
        for threads in (1, 8):
            report.stream(threads)
        print(f"  {report.stream_line()}", flush=True)
        start = time.perf_counter()
        importlib.import_module(f"bench_{name}").run(report, args)
        print(f"  {name} took {time.perf_counter() - start:.0f} s", flush=True)
        section = (f"## {name}\n\n{harness.machine_line()}, level {args.level}"
                   f"{', large data' if args.large else ''}; {report.stream_line()}.\n\n{report.markdown()}\n")
        pattern = re.compile(rf"^## {re.escape(name)}\n.*?(?=^## |\Z)", re.S | re.M)
        text = pattern.sub(lambda _: section + "\n", text) if pattern.search(text) else text.rstrip() + "\n\n" + section
    if args.write:
        results.write_text(text.rstrip() + "\n")


if __name__ == "__main__":
    main()
