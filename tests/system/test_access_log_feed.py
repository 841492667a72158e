"""The WebSocket feed on which local programs deliver access records."""

import json
import os
import resource
import socket

from standins.checks import stays_true
from standins.ipc_client import WebSocketClient

FEED = ("127.0.0.1", 9001)
URL = "ws://127.0.0.1:9001/any/path"


def record(onion):
    return json.dumps([-5, "login", "org", "alice", "10.0.0.1", onion])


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
