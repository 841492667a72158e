"""Repeats measurements and prints their medians side by side."""

import queue
import statistics
import time

from standins.checks import in_background

ROUNDS = 3


def compare(rows, subjects):
    """`subjects` maps a column's title to a function that measures once and returns its figures by
    key; `rows` maps those keys to their titles. The subjects take turns, so that a change in the
    machine's load falls on all of them.
    """
    runs = {title: [] for title in subjects}
    for _ in range(ROUNDS):
        for title, measure in subjects.items():
            runs[title].append(measure())

    print_row(f"median of {ROUNDS} runs", subjects)
    for key, title in rows.items():
        print_row(title, [_median(key, results) for results in runs.values()])


def p95_delay(ask, load):
    """How long `ask()` takes while `load()` runs: the 95th percentile, in milliseconds."""
    done, delays = queue.Queue(), []
    in_background(lambda: done.put(load()))
    while done.empty():
        start = time.monotonic()
        ask()
        delays.append(time.monotonic() - start)
        time.sleep(0.002)
    return round(statistics.quantiles(delays, n=20)[-1] * 1000, 2)


def _median(key, results):
    values = [result[key] for result in results if key in result]
    return f"{statistics.median(values):g}" if values else "-"


def print_row(title, cells):
    print(f"  {title:<40}" + "".join(f"{cell:>16}" for cell in cells), flush=True)
