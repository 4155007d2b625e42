"""Runs the benchmarks of bench/: ``./dev bench [module ...] [--large] [--write]``.

Each bench_<module>.py times our kernels and their peers side by side. With
--write, the tables replace that module's section of bench/RESULTS.md.
"""
import argparse
import importlib
import pathlib
import re
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))  # run with -P, which leaves the script folder out

import harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("modules", nargs="*", help="modules to time (default: all)")
    parser.add_argument("--large", action="store_true", help="the larger data sets")
    parser.add_argument("--level", default="x86_64_v3", help="level sub-package to time")
    parser.add_argument("--write", action="store_true", help="update bench/RESULTS.md")
    args = parser.parse_args()
    names = args.modules or sorted(p.stem[len("bench_"):] for p in here.glob("bench_*.py"))
    results = here / "RESULTS.md"
    text = results.read_text() if results.exists() else "# Benchmark results\n"
    for name in names:
        print(f"== {name}", flush=True)
        report = harness.Report()
        importlib.import_module(f"bench_{name}").run(report, args)
        section = (f"## {name}\n\n{harness.machine_line()}, level {args.level}"
                   f"{', large data' if args.large else ''}.\n\n{report.markdown()}\n")
        pattern = re.compile(rf"^## {re.escape(name)}\n.*?(?=^## |\Z)", re.S | re.M)
        text = pattern.sub(lambda _: section + "\n", text) if pattern.search(text) else text.rstrip() + "\n\n" + section
    if args.write:
        results.write_text(text.rstrip() + "\n")


if __name__ == "__main__":
    main()
