"""Waiting for conditions, and the list of faults that fail a run.

A fault is something that no test should have to look for: a stand-in received bytes that break
its protocol, or one of its own threads failed.
"""

import statistics
import threading
import time
import traceback

# Long enough for a sanitizer build on a loaded machine; only a failing test waits that long.
PATIENCE = 30

faults = []


class ProtocolError(Exception):
    """The agent sent what no real peer would take. Uncaught in a stand-in, it becomes a fault."""


def require(condition, complaint):
    if not condition:
        raise ProtocolError(complaint)


def report_fault(text):
    faults.append(text)


def wait_for(condition, what=None, timeout=PATIENCE):
    """Returns the first true value of `condition()`. Fails at the time-out, or after a fault."""
    deadline = time.monotonic() + timeout
    pause = 0.001
    while not (value := condition()):
        if faults or time.monotonic() > deadline:
            reason = faults[0] if faults else f"{timeout} s have passed"
            raise AssertionError(f"Gave up waiting for {what or 'a condition'}: {reason}")
        time.sleep(pause)
        pause = min(pause * 2, 0.02)
    return value


def stays_true(condition, what=None, seconds=0.5):
    """Fails if `condition()` turns false within `seconds`: shows that something does not happen."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert condition(), f"No longer true: {what or 'the condition'}"
        time.sleep(0.02)


def in_background(function, *arguments):
    """Runs `function` on a thread that never keeps the process alive; an exception is a fault."""

    def run():
        try:
            function(*arguments)
        except Exception:
            report_fault(traceback.format_exc())

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def spread_over(call, flood_progress, count=15, gap=0.2):
    """What `count` calls of `call()`, `gap` seconds apart, returned; fails unless `flood_progress()`
    grew from before the first to after the last, so that they really overlapped the flood."""
    before = flood_progress()
    results = []
    for _ in range(count):
        results.append(call())
        time.sleep(gap)
    assert before < flood_progress(), "the calls did not overlap the flood"
    return results


def assert_prompt_amid_a_flood(times, queued):
    """Another user's logins amid one user's flood of connections: within 0.5 s on the release build,
    twice that under the sanitizers. One may come behind thousands of the flood's burst in the kernel's
    queue of connects, and waits until they are accepted, for as long as `queued` (seconds) at most, as
    `Sandbox.flood` measured it: so the worst may take that longer, the middling may not."""
    assert statistics.median(times) < 1, times
    assert max(times) < 2.5 + queued, (times, queued)
