"""The WebSocket feed on which local programs deliver access records."""

import json
import os
import resource
import socket
import time

import pytest
import websockets

from standins.checks import PATIENCE, assert_prompt_amid_a_flood, spread_over, stays_true, wait_for
from standins.ipc_client import WebSocketClient, array_of_zeros

FEED = ("127.0.0.1", 9001)
URL = "ws://127.0.0.1:9001/any/path"


def record(onion, username="alice"):
    return json.dumps([-5, "login", "org", username, "10.0.0.1", onion])


def test_a_record_gets_through_after_invalid_ones(sandbox):
    agent = sandbox.start_agent().wait_until_listening(FEED[1])
    client = WebSocketClient(URL)

    client.send('{"time":\n1}')
    client.send(record("binary.onion").encode())
    client.send(record("text.onion"))

    agent.wait_for_log("No sender for onion text.onion; dropping payload")
    assert agent.log_lines(r'Unable to parse json from message: Text("{\"time\":\n1}")')
    assert agent.log_lines('received ACCESS_LOG payload: {"time":-5,"type_":"login",')
    assert not agent.log_lines("binary.onion")


def test_the_feed_outlasts_a_lack_of_descriptors_and_logs_no_failed_accept(sandbox):
    agent = sandbox.start_agent().wait_until_listening().wait_until_listening(FEED[1])
    WebSocketClient(URL).close()
    resource.prlimit(agent.pid, resource.RLIMIT_NOFILE, (64, 64))

    flood = [socket.create_connection(FEED) for _ in range(100)]
    agent.wait_for(lambda: len(os.listdir(f"/proc/{agent.pid}/fd")) >= 64, "no descriptor left")
    stays_true(lambda: not agent.log_lines("Failed to accept connection"), "no record of a failed accept")
    for connection in flood:
        connection.close()

    WebSocketClient(URL).send(record("after.onion"))
    agent.wait_for_log("No sender for onion after.onion")


def test_a_record_past_the_limit_is_refused_as_it_arrives(sandbox):
    agent = sandbox.start_agent().wait_until_listening(FEED[1])
    client, bystander = WebSocketClient(URL), WebSocketClient(URL)
    longest = record("longest.onion", username="")
    client.send(record("longest.onion", username="a" * ((16 << 10) - len(longest))))
    agent.wait_for_log("No sender for onion longest.onion")

    sent = client.send_in_frames(array_of_zeros(60 << 20), 64 << 10)
    assert client.wait_for_close() == (1009, "")
    assert sent < 16 << 20
    bystander.send(record("after.onion"))
    agent.wait_for_log("No sender for onion after.onion")


def test_a_client_that_keeps_sending_past_the_limit_still_learns_why_it_was_closed(sandbox):
    agent = sandbox.start_agent().wait_until_listening(FEED[1])
    for _ in range(3):
        client = WebSocketClient(URL)
        client.keep_sending(array_of_zeros(16 << 20), 64 << 10)
        assert client.wait_for_close() == (1009, "")
    bystander = WebSocketClient(URL)
    bystander.send(record("after.onion"))
    agent.wait_for_log("No sender for onion after.onion")


def test_a_client_that_never_stops_sending_is_let_go_within_seconds_of_its_close(sandbox):
    sandbox.start_agent().wait_until_listening(FEED[1])
    connection = socket.create_connection(FEED)
    connection.sendall(
        b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )
    connection.settimeout(PATIENCE)
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += connection.recv(4096)
    assert answer.startswith(b"HTTP/1.1 101")
    # A masked text frame that announces 1 MiB, then its bytes for as long as the connection takes them.
    connection.sendall(bytes([0x81, 0xFF]) + (1 << 20).to_bytes(8, "big") + bytes(4))
    started = time.monotonic()
    with pytest.raises((ConnectionResetError, BrokenPipeError)):
        while time.monotonic() - started < PATIENCE:
            connection.sendall(bytes(1024))
            time.sleep(0.01)
    assert time.monotonic() - started < 4


def test_idle_connections_give_way_and_do_not_outstay_the_handshake_time(sandbox):
    agent = sandbox.start_agent().wait_until_listening(FEED[1])
    idle = [socket.create_connection(FEED) for _ in range(70)]
    wait_for(lambda: len(agent.log_lines("gave way to a newer connection of its user")) == 6)
    sender = WebSocketClient(URL)
    sender.send(record("first.onion"))
    agent.wait_for_log("No sender for onion first.onion")

    for connection in idle:
        connection.settimeout(PATIENCE)
        assert connection.recv(1) == b""
    assert len(agent.log_lines("Failed to accept connection: no handshake within 10 s")) == 63

    others = [WebSocketClient(URL) for _ in range(63)]
    # A client has its answer a moment before the feed counts it as past its handshake; until then a newcomer of its
    # user would take its place.
    agent.wait_for_log("client connected to server", count=64)
    with pytest.raises((OSError, websockets.WebSocketException)):
        WebSocketClient(URL)
    assert agent.log_lines("WebsocketLogger: Refused connection: its user holds 64 connections already")
    assert not agent.log_lines("Failed to accept connection: its user holds")
    others[-1].send(record("last.onion"))
    agent.wait_for_log("No sender for onion last.onion")


def test_a_long_record_waits_for_its_turn_while_short_ones_pass(sandbox):
    agent = sandbox.start_agent().wait_until_listening(FEED[1])
    long_record = record("stalled.onion", username="a" * (5 << 10)).encode()
    stalled = [WebSocketClient(URL) for _ in range(8)]
    for client in stalled:
        client.send_in_frames(long_record[:-1], len(long_record), ends=False)
    # Each client is read on a strand of its own: the stalled ones must hold the turns before the next one comes.
    time.sleep(0.5)

    waiting = WebSocketClient(URL)
    waiting.send(record("waiting.onion", username="a" * (5 << 10)))
    short = WebSocketClient(URL)
    short.send(record("short.onion"))
    agent.wait_for_log("No sender for onion short.onion")
    stays_true(lambda: not agent.log_lines("No sender for onion waiting.onion"))

    stalled[0].send_in_frames(long_record[-1:], 1, begins=False)
    agent.wait_for_log("No sender for onion waiting.onion")
    assert len(agent.log_lines("No sender for onion stalled.onion")) == 1


def test_a_users_long_records_that_stall_hold_up_only_that_users_long_records(sandbox):
    agent = sandbox.start_agent().wait_until_listening(FEED[1])
    long_record = record("stalled.onion", username="a" * (5 << 10)).encode()
    stalled = [WebSocketClient(URL) for _ in range(8)]
    for client in stalled:
        client.send_in_frames(long_record[:-1], len(long_record), ends=False)
    time.sleep(0.5)

    bob = sandbox.add_user("bob")
    theirs = WebSocketClient(URL, sock=sandbox.connect_as(bob, *FEED))
    theirs.send(record("theirs.onion", username="a" * (5 << 10)))
    # Long before root's stalled records are cut, 10 s after taking their turns.
    agent.wait_for_log("No sender for onion theirs.onion", timeout=3)
    assert not agent.log_lines("No sender for onion stalled.onion")


def test_a_long_record_that_stalls_loses_its_turn_and_its_connection(sandbox):
    agent = sandbox.start_agent().wait_until_listening(FEED[1])
    long_record = record("stalled.onion", username="a" * (5 << 10)).encode()
    stalled = [WebSocketClient(URL) for _ in range(8)]
    for client in stalled:
        client.send_in_frames(long_record[:-1], len(long_record), ends=False)
    WebSocketClient(URL).send(record("waiting.onion", username="a" * (5 << 10)))

    agent.wait_for_log("No sender for onion waiting.onion")
    for client in stalled:
        assert client.wait_for_close() == (1008, "Message too slow")
    assert not agent.log_lines("No sender for onion stalled.onion")


def test_a_flood_of_idle_connections_holds_few_descriptors_and_lets_another_user_in(sandbox):
    agent = sandbox.start_agent().wait_until_listening(FEED[1])

    def deliver():
        start = time.monotonic()
        seen = len(agent.log_lines("No sender for onion other.onion"))
        WebSocketClient(URL).send(record("other.onion"))
        agent.wait_for_log("No sender for onion other.onion", count=seen + 1)
        return time.monotonic() - start

    def deliveries_amid_the_flood():
        return spread_over(deliver, lambda: len(agent.log_lines("gave way to a newer connection of its user")))

    peaks = {}
    times, most = sandbox.flood(agent, sandbox.add_user("mallory"), *FEED, deliveries_amid_the_flood, peaks=peaks)
    assert most < 1000
    assert_prompt_amid_a_flood(times, peaks["queued"])
