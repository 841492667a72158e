"""Runs the sections that are named, or all of them, each in a sandbox of its own.

A section is a module of this package with a function `run(sandbox)` that prints its figures. The
first line of its documentation is its heading, and bench/CMakeLists.txt lists what it needs built.
"""

import importlib
import sys

from standins import isolation
from standins.sandbox import Sandbox

SECTIONS = ["relay", "big_list", "tunnel", "ipc", "floods", "crowd", "costs"]


def run_section(name):
    section = importlib.import_module(f"bench.{name}")
    print(f"\n{section.__doc__.splitlines()[0]}\n", flush=True)
    with Sandbox() as sandbox:
        section.run(sandbox)
    sys.stdout.flush()


def main(names):
    if set(names) - set(SECTIONS):
        return f"Usage: scripts/bench [{' | '.join(SECTIONS)}]..."
    return max(isolation.run_isolated(lambda: run_section(name)) for name in names or SECTIONS)


sys.exit(main(sys.argv[1:]))
