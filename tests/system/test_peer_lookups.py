"""Telling the endpoint's clients apart by user when the kernel's socket diagnostics are missing or refused."""

import contextlib
import json
import resource
import socket
import statistics
import sys
import time

import pytest

from standins import no_socket_diagnostics
from standins.checks import assert_prompt_amid_a_flood, in_background, spread_over, wait_for
from standins.ipc_client import IpcClient, WebSocketClient
from standins.programs import IPC_PORT, Program

ENDPOINT = ("127.0.0.1", IPC_PORT)
FEED = ("127.0.0.1", 9001)
REFUSED = {"connected": False, "reason": "Max connection reached"}
FALLBACK = "Clients' sockets are looked up in /proc/net/tcp and /proc/net/tcp6 until they answer again."


def start_without_diagnostics(sandbox, refusal):
    preload = no_socket_diagnostics.preload(refusal)
    agent = sandbox.start_agent(env=preload).wait_until_listening().wait_until_listening(FEED[1])
    assert no_socket_diagnostics.is_preloaded(agent, preload)
    return agent


def test_a_flood_without_socket_diagnostics_holds_few_descriptors_and_threads(sandbox):
    agent = start_without_diagnostics(sandbox, "EPROTONOSUPPORT")
    bob = sandbox.add_user("bob")

    def log_in():
        sock = sandbox.connect_as(bob, *ENDPOINT)
        start = time.monotonic()
        IpcClient(sandbox, sock=sock).log_in()
        return time.monotonic() - start

    def logins_amid_the_flood():
        return spread_over(log_in, lambda: len(agent.log_lines("gave way to a newer connection")), count=10)

    peaks = {}
    times, _ = sandbox.flood(agent, sandbox.add_user("mallory"), *ENDPOINT, logins_amid_the_flood, peaks=peaks)
    assert peaks["descriptors"] < 1000 and peaks["threads"] < 64, peaks
    # The first may wait behind the part of the burst that came first, thousands long in the kernel's queue of
    # connects, which each reading of the tables answers 128 at a time at most.
    assert statistics.median(times) < 0.5 and max(times) < 2.5 + peaks["queued"], (times, peaks)
    # Every login of bob's was known by name, amid a flood that the tables answered.
    assert len(agent.log_lines("USER=bob")) == len(times)
    assert len(agent.log_lines(FALLBACK)) == 1


def test_a_flood_of_the_feed_without_socket_diagnostics_holds_few_descriptors_and_threads(sandbox):
    agent = start_without_diagnostics(sandbox, "EPROTONOSUPPORT")
    record = json.dumps([-5, "login", "org", "alice", "10.0.0.1", "other.onion"])

    def deliver():
        start = time.monotonic()
        seen = len(agent.log_lines("No sender for onion other.onion"))
        WebSocketClient(f"ws://{FEED[0]}:{FEED[1]}").send(record)
        agent.wait_for_log("No sender for onion other.onion", count=seen + 1)
        return time.monotonic() - start

    def deliveries_amid_the_flood():
        return spread_over(deliver, lambda: len(agent.log_lines("gave way to a newer connection")), count=10)

    peaks = {}
    times, _ = sandbox.flood(agent, sandbox.add_user("mallory"), *FEED, deliveries_amid_the_flood, peaks=peaks)
    assert peaks["descriptors"] < 1000 and peaks["threads"] < 64, peaks
    # The first may wait behind the part of the burst that came first, thousands long in the kernel's queue of
    # connects, which each reading of the tables answers 128 at a time at most.
    assert statistics.median(times) < 0.5 and max(times) < 2.5 + peaks["queued"], (times, peaks)


def wait_until_settled(agent):
    """Until the agent's descriptors have stopped falling: a burst's connections take a moment to close."""
    last = [agent.descriptors()]

    def settled():
        time.sleep(0.2)
        now, before = agent.descriptors(), last[0]
        last[0] = now
        return now == before

    wait_for(settled, "the agent's descriptors to settle")


def test_a_moment_without_descriptors_leaves_the_socket_diagnostics_to_the_next_lookups(sandbox):
    agent = sandbox.start_agent().wait_until_listening()
    bob, mallory = sandbox.add_user("bob"), sandbox.add_user("mallory")

    def log_in():
        sock = sandbox.connect_as(bob, *ENDPOINT)
        start = time.monotonic()
        IpcClient(sandbox, sock=sock).log_in()
        return time.monotonic() - start

    def logins_amid_a_burst():
        peaks = {}
        progress = lambda: len(agent.log_lines("gave way to a newer connection"))  # noqa: E731
        times, _ = sandbox.flood(agent, mallory, *ENDPOINT, lambda: spread_over(log_in, progress), peaks=peaks)
        return times, peaks["queued"]

    alone, _ = logins_amid_a_burst()
    # Once the burst's connections have closed, the agent's descriptors run short while one user opens more connections
    # than it has left, and then suffice again.
    wait_until_settled(agent)
    soft, hard = resource.prlimit(agent.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(agent.pid, resource.RLIMIT_NOFILE, (agent.descriptors() + 16, hard))
    crowd = sandbox.connections_as(mallory, *ENDPOINT, 48)
    short = lambda: [line for line in agent.log_lines("Too many open files") if "socket diagnostics" in line]  # noqa
    wait_for(short, "a lookup without a descriptor")
    resource.prlimit(agent.pid, resource.RLIMIT_NOFILE, (soft, hard))
    for connection in crowd:
        connection.close()

    # Had the tables stood in for the diagnostics from then on, each reading would answer 128 of the burst at most.
    times, queued = logins_amid_a_burst()
    print(f"\nlogins amid a burst: {max(alone):.3f} s at most on a fresh agent, {max(times):.3f} s after the moment")
    assert_prompt_amid_a_flood(times, queued)
    assert max(times) < max(0.5, 2 * max(alone)), (alone, times)
    assert not agent.log_lines("cannot be used"), short()


@pytest.mark.parametrize("refusal", ["EACCES", "EPERM"])
def test_users_are_told_apart_when_socket_diagnostics_are_refused(sandbox, refusal):
    agent = start_without_diagnostics(sandbox, refusal)
    alice, bob = sandbox.add_user("alice"), sandbox.add_user("bob")

    windows = [IpcClient(sandbox, user).log_in("gui") for user in (alice, bob)]
    assert IpcClient(sandbox, alice).try_to_log_in("gui") == REFUSED
    assert agent.log_lines('Max connection reached for username Some("alice").')
    assert windows[1].call("get_version")

    warnings = agent.log_lines(FALLBACK)
    assert len(warnings) == 1, warnings
    assert len(agent.log_lines("USER=alice")) == 2 and len(agent.log_lines("USER=bob")) == 1


# Holds TCP sockets of its user on loopback, none to the agent: listeners, and connected pairs of them; then leaves
# more in TIME-WAIT, which no process holds. Says so once they are all there, and holds them until its standard input
# closes. Each holder stays within the most descriptors that a process may have here.
_HOLDER = """
import resource, socket, sys
line = socket.socket(fileno=0)
listening, pairs, closed = map(int, sys.argv[1:4])
_, most = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
listeners = []
for _ in range(listening):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listeners.append((listener, listener.getsockname()))
held = []
for made in range(pairs + closed):
    listener, address = listeners[made % listening]
    near = socket.create_connection(address)
    far, _ = listener.accept()
    if made < pairs:
        held += [near, far]
    else:
        # The side that closes first waits in TIME-WAIT.
        near.close()
        far.close()
line.sendall(b"!")
line.recv(1)
"""

# Connects to a host and port at a steady rate, and resets each connection as soon as it is made; those that the host
# does not take within a second are given up. Writes a byte for each connection made, until its standard input closes.
_CHURN = """
import select, socket, struct, sys, time
line, address, rate = socket.socket(fileno=0), (sys.argv[1], int(sys.argv[2])), float(sys.argv[3])
reset = struct.pack("ii", 1, 0)
pending, started, begun = {}, 0, time.monotonic()
while not select.select([line], [], [], 0)[0]:
    now = time.monotonic()
    while started < (now - begun) * rate:
        attempt = socket.socket()
        attempt.setblocking(False)
        attempt.connect_ex(address)
        pending[attempt] = now + 1
        started += 1
    _, made, _ = select.select([], list(pending), [], 0.002)
    for attempt in list(pending):
        if attempt in made or pending[attempt] < now:
            if attempt in made and attempt.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                line.sendall(b".")
            attempt.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
            attempt.close()
            del pending[attempt]
"""


def whole_readings(sandbox, meanwhile=lambda: None):
    """The rows that the agent's way of reading the socket tables finds, how long each of three whole readings of both
    tables took, in seconds, while `meanwhile()` ran, and what it returned."""
    driver = sandbox.start_built("tests/socket_tables_driver", "3")
    result = meanwhile()
    assert driver.wait() == 0, driver.output()
    readings = [line.split() for line in driver.output().splitlines() if " rows in " in line]
    assert len(readings) == 3, driver.output()
    return int(readings[0][0]), [float(words[3]) for words in readings], result


def hold_sockets(user, listening, pairs, closed):
    """A socket whose closing lets go of what a process of `user` holds (see `_HOLDER`)."""
    ours, theirs = socket.socketpair()
    argv = [sys.executable, "-ISc", _HOLDER, str(listening), str(pairs), str(closed)]
    with theirs:
        Program(argv, user=user, stdin=theirs)
    return ours


def churn(user, rate):
    """Has a process of `user` make connections to the endpoint and reset them, `rate` a second, until the returned
    socket is closed; and the count of those made so far, as a list of one."""
    ours, theirs = socket.socketpair()
    with theirs:
        Program([sys.executable, "-ISc", _CHURN, *map(str, ENDPOINT), str(rate)], user=user, stdin=theirs)
    made = [0]

    def count():
        with contextlib.suppress(OSError):
            while received := ours.recv(65536):
                made[0] += len(received)

    in_background(count)
    return ours, made


@pytest.mark.time_limit(150)
@pytest.mark.parametrize("closed", [0, 40_000], ids=["57,000 sockets", "with 120,000 more in TIME-WAIT"])
def test_another_users_login_is_prompt_beside_many_sockets_of_one_user_and_its_connects_amid_them(sandbox, closed):
    agent = start_without_diagnostics(sandbox, "EPROTONOSUPPORT")
    bob, mallory = sandbox.add_user("bob"), sandbox.add_user("mallory")
    # 57,000 sockets of mallory's in three processes, and three times `closed` more in TIME-WAIT.
    holders = [hold_sockets(mallory, 1000, 9000, closed) for _ in range(3)]
    for holder in holders:
        assert holder.recv(1) == b"!"
    rows, readings, _ = whole_readings(sandbox)
    assert rows >= 0.99 * (57_000 + 3 * closed), rows

    connects, made = churn(mallory, 175)

    def log_in():
        start = time.monotonic()
        IpcClient(sandbox, sock=sandbox.connect_as(bob, *ENDPOINT)).log_in()
        return time.monotonic() - start

    # Under way, at its rate.
    time.sleep(1)
    before, started = made[0], time.monotonic()
    # The tables are read again amid the logins: what a reading costs follows the load on the machine at the time,
    # which other work beside the tests changes from one second to the next.
    _, amid, times = whole_readings(sandbox, lambda: spread_over(log_in, lambda: made[0], count=8))
    rate = (made[0] - before) / (time.monotonic() - started)
    readings += amid
    print(f"\n{rows} rows, read whole in {min(readings):.3f} to {max(readings):.3f} s; logins amid them "
          f"{statistics.median(times):.3f} s median, {max(times):.3f} s at most; {rate:.0f} connects a second")
    # A login waits for at most about one whole reading of the tables, and then for its own handshakes: within 1 s on
    # the release build. Meanwhile the endpoint takes every one of mallory's connects, so the kernel drops nobody's.
    assert max(times) < max(1, 1.5 * max(readings)), (times, rows, readings, rate)
    assert rate > 150, (times, rows, readings, rate)
    assert len(agent.log_lines("USER=bob")) == len(times)
    for held in [connects, *holders]:
        held.close()
