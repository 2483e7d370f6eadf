"""Python-level benchmarks: one line per case (what ran, wall seconds, rates,
peak memory). Each area keeps its cases in its own bench_<area>.py module with
a function `bench_<area>(args)` (or `main(args)`); this script runs them in order.

    python bench/run.py [--big] [area ...]
"""

import argparse
import importlib
import inspect
import pathlib
import sys

AREAS = ["search", "shards", "ray", "simplify", "identity", "pipeline", "prover", "rules", "opt", "interrupt"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--big", action="store_true", help="also run the long, memory-hungry cases")
    parser.add_argument("areas", nargs="*", default=AREAS)
    args = parser.parse_args()
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    for area in args.areas:
        try:
            module = importlib.import_module(f"bench_{area}")
        except ModuleNotFoundError:
            continue
        fn = getattr(module, f"bench_{area}", None) or module.main
        fn(*([args] if inspect.signature(fn).parameters else []))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
