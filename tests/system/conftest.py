"""Runs every test, with its fixtures, in a forked process inside a sandbox of its own."""

import os
import pickle
import resource
import select
import signal
import tempfile

import pytest
from _pytest.runner import runtestprotocol

from standins import isolation
from standins.sandbox import Sandbox
from standins.world import World

TIME_LIMIT = 120
TEARDOWN_ALLOWANCE = 30
LOG_LINES_SHOWN = 300


@pytest.fixture
def workspace_name():
    """Parametrize or override this to put the workspace at an awkward path."""
    return "workspace"


@pytest.fixture
def sandbox(workspace_name):
    with Sandbox(workspace_name) as sandbox:
        yield sandbox


@pytest.fixture
def world(sandbox):
    return World(sandbox)


def pytest_configure():
    if os.geteuid() != 0:
        raise pytest.UsageError("The system tests create namespaces and OS users: run as root.")
    # sudo sets the soft limit of descriptors again, to 1,024 on Debian; tests hold thousands of connections.
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))


def pytest_runtest_protocol(item):
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    for report in reports_from_sandbox(item):
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


def reports_from_sandbox(item):
    marker = item.get_closest_marker("time_limit")
    time_limit = marker.args[0] if marker else TIME_LIMIT
    with tempfile.TemporaryFile() as results:
        child = isolation.start_isolated(lambda: run_test(item, time_limit, results))
        status = wait_or_kill(child, time_limit + TEARDOWN_ALLOWANCE)
        if status != 0:
            text = f"The sandbox ended with status {status} before the test did."
            return [pytest.TestReport(item.nodeid, item.location, {}, "failed", text, "call")]
        results.seek(0)
        restore = item.config.hook.pytest_report_from_serializable
        return [restore(config=item.config, data=data) for data in pickle.load(results)]


def run_test(item, time_limit, results):
    signal.signal(signal.SIGALRM, lambda *_: pytest.fail(f"Still running after {time_limit} s"))
    signal.alarm(time_limit)
    reports = runtestprotocol(item, log=False)
    serialise = item.config.hook.pytest_report_to_serializable
    pickle.dump([serialise(config=item.config, report=report) for report in reports], results)
    results.flush()


def wait_or_kill(child, seconds):
    with open(os.pidfd_open(child)) as ending:
        if not select.select([ending], [], [], seconds)[0]:
            os.kill(child, signal.SIGKILL)
    return isolation.wait_for_exit(child)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item):
    """Shows the programs' logs with the first failure of a test."""
    report = (yield).get_result()
    sandbox = (item.funcargs or {}).get("sandbox")
    if report.failed and sandbox and not hasattr(item, "logs_shown"):
        item.logs_shown = True
        for program in sandbox.programs:
            lines = program.whole_log().splitlines()[-LOG_LINES_SHOWN:]
            report.sections.append((f"Log of {program.name}", "\n".join(lines)))
