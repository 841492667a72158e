"""Telling the endpoint's clients apart by user when the kernel's socket diagnostics are missing or refused."""

import json
import statistics
import time

import pytest

from standins import no_socket_diagnostics
from standins.checks import spread_over
from standins.ipc_client import IpcClient, WebSocketClient
from standins.programs import IPC_PORT

ENDPOINT = ("127.0.0.1", IPC_PORT)
FEED = ("127.0.0.1", 9001)
REFUSED = {"connected": False, "reason": "Max connection reached"}
FALLBACK = "Clients' sockets are looked up in /proc/net/tcp and /proc/net/tcp6 from now on."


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
    assert statistics.median(times) < 0.5 and max(times) < 2.5, times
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
    assert statistics.median(times) < 0.5 and max(times) < 2.5, times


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
