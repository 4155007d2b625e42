"""Runs the benchmarks of bench/: ``./dev bench [module ...] [--large] [--level L] [--write]
[--baseline PACKAGE]``.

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("modules", nargs="*", help="modules to time (default: all)")
    parser.add_argument("--large", action="store_true", help="the larger data sets")
    parser.add_argument("--level", default=harness.highest_level(),
                        help="level sub-package to time (default: the highest this CPU runs)")
    parser.add_argument("--write", action="store_true", help="update bench/RESULTS.md")
    parser.add_argument("--baseline", metavar="PACKAGE",
                        help="the package tree of another build (its build/dev/package), whose modules "
                             "the benches that support it time side by side with this one's")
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
