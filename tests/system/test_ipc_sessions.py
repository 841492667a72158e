"""The IPC endpoint itself: its files, the login, subscriptions, and clients that misbehave."""

import asyncio
import collections
import contextlib
import datetime
import itertools
import json
import os
import re
import resource
import socket
import stat
import struct
import statistics
import sys
import threading
import time
from pathlib import Path

import pytest
import websockets
from cryptography import x509

from standins.cells import Command
from standins.checks import PATIENCE, assert_prompt_amid_a_flood, in_background, spread_over, wait_for
from standins.ipc_client import IpcClient, array_of_zeros
from standins.programs import IPC_PORT
from standins.sandbox import build_folder, waiting_connects
from standins.stalled_client import StalledClient, frame

ENDPOINT = ("127.0.0.1", IPC_PORT)
REFUSED = {"connected": False, "reason": "Max connection reached"}
SHOW_WINDOW = ("window_event", {"action": "show"})
MESSAGE_TIME_LIMIT = 10
TOO_SLOW = "a message did not arrive whole, nor 16 KiB more of it, within 10 s"
# The release build answers within a second; the sanitizers' build needs more.
PROMPTLY = 3
# Another user's login amid one user's flood, on the release build; the sanitizers' build needs more.
LOGIN_AMID_A_FLOOD = 0.5 if build_folder().name == "release" else 1.5
SOON = 1 if build_folder().name == "release" else PROMPTLY
# What the socket lookups under way hold for a moment beside a flood of connects: a netlink socket each.
LOOKUPS_UNDER_WAY = 8


@pytest.fixture
def encrypted():
    return True


@pytest.fixture
def agent(sandbox, encrypted):
    sandbox.write_settings(encrypted_ipc=encrypted)
    return sandbox.start_agent().wait_until_listening()


def padded(request, size):
    """The request as a text of exactly `size` bytes, its id made long enough."""
    text = json.dumps({**request, "id": ""}, separators=(",", ":"))
    return json.dumps({**request, "id": "x" * (size - len(text))}, separators=(",", ":"))


def answer_time(client, request):
    start = time.monotonic()
    client.send(request)
    while "id" not in (reply := json.loads(client.receive())):
        pass
    assert reply["id"] == json.loads(request)["id"]
    return time.monotonic() - start


def resident_mib(agent, field="VmRSS"):
    """Or its peak, with "VmHWM"."""
    status = Path(f"/proc/{agent.pid}/status").read_text()
    return int(re.search(rf"{field}:\s*(\d+) kB", status)[1]) / 1024


def cpu_seconds(agent):
    """What the agent has used of the processors, in seconds."""
    fields = Path(f"/proc/{agent.pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ipc_files(sandbox):
    return {path.name: path.read_bytes() for path in (sandbox.workspace / "ipc").iterdir()}


def mode_of(path):
    return stat.S_IMODE(path.lstat().st_mode)


def test_every_start_writes_a_new_token_and_certificate(sandbox, agent):
    folder, elsewhere = sandbox.workspace / "ipc", sandbox.workspace / "elsewhere"
    first = ipc_files(sandbox)
    elsewhere.write_text("untouched")
    (folder / "ipc_key.pem").unlink()
    (folder / "ipc_key.pem").symlink_to(elsewhere)
    for path in (folder, folder / "ipc.token"):
        path.chmod(0o700)

    agent.restart().wait_until_listening()

    second = ipc_files(sandbox)
    assert all(second[name] != first[name] for name in first)
    assert mode_of(folder) == 0o755
    modes = {name: mode_of(folder / name) for name in second}
    assert modes == {"ipc.token": 0o644, "ipc_cert.pem": 0o644, "ipc_key.pem": 0o600}
    assert elsewhere.read_text() == "untouched"
    token = second["ipc.token"]
    assert len(token) == 65 and token[:64].isalnum() and token.endswith(b"\n")
    certificate = x509.load_pem_x509_certificate(second["ipc_cert.pem"])
    names = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert [str(name.value) for name in names] == ["localhost", "127.0.0.1"]
    lifetime = certificate.not_valid_after - certificate.not_valid_before
    assert lifetime == datetime.timedelta(days=365, hours=1)


@pytest.mark.parametrize("encrypted", [True, False])
def test_a_session_answers_byte_for_byte(sandbox, agent, encrypted):
    assert ("ipc_key.pem" in ipc_files(sandbox)) == encrypted
    client = IpcClient(sandbox)
    client.ping(b"before the login")
    client.pong()
    client.send(b"\xff is no text, and so no request")
    client.log_in()

    no_list = '{"command":"subscription","error":"Invalid or missing \'subscriptions\' field in data","id":1}'
    exchanges = {
        '{"id":null, "command":"disconnection"}': (
            '{"command":"disconnection","data":{"ack":true},"id":null}'
        ),
        b'{"command":"Get_version","id":{"a":[1]}}': (
            '{"command":"Get_version","error":{"reason":"Command not found"},"id":{"a":[1]}}'
        ),
        '{"command":"connection","id":"é"}': (
            '{"command":"connection","data":{"connected":false,"reason":"Missing data"},"id":"é"}'
        ),
        '{"command":"subscription","id":1,"data":{"subscriptions":"all"}}': no_list,
        json.dumps({"command": "subscription", "id": 1, "data": {"subscriptions": [0] * 5000}}): no_list,
        '{"command":"subscription","id":2,"data":{"subscriptions":["darknet_subscription","x",5]}}': (
            '{"command":"subscription","data":{"subscriptions":['
            '{"result":true,"subscription_name":"darknet_subscription"},'
            '{"reason":"Subscription does not exist","result":false,"subscription_name":"x"},'
            '{"reason":"Invalid entry; expected a string.","result":false,"subscription_name":5}'
            ']},"id":2}'
        ),
    }
    for request, reply in exchanges.items():
        client.send(request)
        assert client.receive() == reply

    assert client.close() == (1000, "")


def test_a_violation_closes_only_its_own_session_and_logs_no_secret(sandbox, agent):
    bystander = IpcClient(sandbox).log_in()
    token = bystander.token

    def login(offered):
        return json.dumps({"command": "connection", "id": 1, "data": {"ipc_token": offered}})

    violations = [
        (login(token)[:-1], 1002, "Invalid JSON format"),
        ("[" * 2000 + "]" * 2000, 1002, "Invalid JSON format"),
        ("[]", 1002, "Missing 'command' required field"),
        ('{"command":1,"id":1}', 1002, "Missing 'command' required field"),
        ('{"command":"connection"}', 1002, "Missing 'id' required field"),
        ('{"command":"subscription","id":1}', 1008, "IPC session is not authenticated"),
        ('{"command":"connection","id":1}', 1008, "Invalid IPC authentication token"),
        *((login(bad), 1008, "Invalid IPC authentication token") for bad in (token + "\n", "", 7)),
    ]
    for request, code, reason in violations:
        client = IpcClient(sandbox)
        client.send(request)
        assert client.wait_for_close() == (code, reason)

    assert bystander.events_so_far() == []
    assert token not in agent.log()


def test_a_second_graphical_client_is_refused_and_raises_the_first(sandbox, agent):
    alice, bob = (
        IpcClient(sandbox, sandbox.add_user(name)).log_in("gui", ["system_subscription"])
        for name in ("alice", "bob")
    )
    unsubscribed = IpcClient(sandbox, "alice").log_in("cli", ["settings_event"])

    second = IpcClient(sandbox, "alice")
    assert second.try_to_log_in("CLI") == REFUSED

    assert alice.events_so_far() == [SHOW_WINDOW]
    assert bob.events_so_far() == unsubscribed.events_so_far() == []
    assert agent.log_lines('Max connection reached for username Some("alice").')
    second.send('{"command":"get_version","id":1}')
    assert second.wait_for_close() == (1008, "IPC session is not authenticated")


def test_a_graphical_session_frees_its_slot_however_it_ends(sandbox, agent):
    first, second, third = (IpcClient(sandbox) for _ in range(3))
    first.log_in("gui").log_in("cli")
    assert second.try_to_log_in("gui") == REFUSED

    first.close()
    wait_for(lambda: second.try_to_log_in("gui") != REFUSED)

    second.send("not JSON")
    wait_for(lambda: third.try_to_log_in("gui") != REFUSED)


def test_a_refused_graphical_client_may_try_again_on_its_session_until_the_first_has_left(sandbox, agent):
    first, second = IpcClient(sandbox).log_in("gui"), IpcClient(sandbox)
    assert second.try_to_log_in("gui") == REFUSED

    # Past the time that a client has to log in.
    leaves = time.monotonic() + 11
    while time.monotonic() < leaves:
        time.sleep(2)
        assert second.try_to_log_in("gui") == REFUSED
    first.close()
    wait_for(lambda: second.try_to_log_in("gui") == {"connected": True})
    assert second.call("get_version")
    assert not agent.log_lines("did not log in within 10 s")


def test_a_refused_graphical_client_still_gives_way_to_newer_connections_of_its_user(sandbox, agent):
    first, refused = IpcClient(sandbox).log_in("gui"), IpcClient(sandbox)
    assert refused.try_to_log_in("gui") == REFUSED
    others = [IpcClient(sandbox).log_in() for _ in range(62)]

    newcomer = IpcClient(sandbox)
    assert refused.wait_for_close() == (1008, "Too many IPC connections of this user")
    assert newcomer.try_to_log_in("gui") == REFUSED
    assert first.call("get_version") and others[0].call("get_version")


def test_a_client_on_an_ipv6_socket_that_speaks_ipv4_is_known_as_its_user(sandbox, agent):
    sandbox.add_user("alice")
    # Kept, so that its session holds the graphical slot while the other logs in.
    first = IpcClient(sandbox, "alice").log_in("gui")
    mapped = IpcClient(sandbox, sock=sandbox.connect_as("alice", "::ffff:127.0.0.1", IPC_PORT))

    assert mapped.try_to_log_in("gui") == REFUSED
    assert len(agent.log_lines("USER=alice")) == 2
    assert first.call("get_version")


def test_nobody_passes_as_another_user_by_taking_their_port_number(sandbox, agent):
    bob = IpcClient(sandbox, sandbox.add_user("bob")).log_in("gui")
    port = int(agent.wait_for_log("USER=bob").split(":")[-1].split()[0])

    # Several addresses, since it is chance which of two sockets the kernel lists first.
    for host in (f"127.0.0.{number}" for number in range(2, 10)):
        sock = socket.create_connection(ENDPOINT, source_address=(host, port))
        IpcClient(sandbox, sock=sock).log_in().close()
        assert agent.log_lines(f"ADDRESS={host}:{port} USER=root")
    bob.close()


def test_nobody_passes_as_root_by_getting_their_socket_into_a_root_process(sandbox, agent):
    hand_over = (
        "import socket; line, made = socket.socket(fileno=0), socket.socket(); "
        "socket.send_fds(line, [b'.'], [made.fileno()]); line.recv(1)"
    )
    ours, theirs = socket.socketpair()
    sandbox.start([sys.executable, "-ISc", hand_over], user=sandbox.add_user("bob"), stdin=theirs)
    theirs.close()
    sock = socket.socket(fileno=socket.recv_fds(ours, 1, 1)[1][0])

    # This process is root's, and comes before bob's in /proc.
    sock.connect(ENDPOINT)
    port = sock.getsockname()[1]
    assert agent.wait_for_log(f"ADDRESS=127.0.0.1:{port} USER=").rstrip().endswith("USER=bob")


def test_the_agent_serves_again_after_a_flood_of_idle_connections(sandbox, agent):
    resident = IpcClient(sandbox).log_in()
    assert resident.events_so_far() == []
    resource.prlimit(agent.pid, resource.RLIMIT_NOFILE, (64, 64))

    flood = [socket.create_connection(ENDPOINT) for _ in range(100)]
    agent.wait_for_log("Unable to accept an IPC client: Too many open files")
    assert resident.events_so_far() == []
    for connection in flood:
        connection.close()

    IpcClient(sandbox).log_in()


@pytest.mark.parametrize("logged_in", [False, True])
def test_a_message_past_the_limit_is_refused_as_it_arrives(sandbox, agent, logged_in):
    bystander = IpcClient(sandbox).log_in()
    client = IpcClient(sandbox)
    largest, request = 4 << 10, {"command": "connection", "data": {"ipc_token": client.token, "type": "cli"}}
    if logged_in:
        # The longest list, of names longer than any there is.
        largest, request = 256 << 10, {"command": "subscription", "data": {"subscriptions": ["x" * 60] * 4096}}
        client.log_in()
    client.send(padded(request, largest))
    assert json.loads(client.receive())["command"] == request["command"]

    flooding = client if logged_in else IpcClient(sandbox)
    sent = flooding.send_in_frames(array_of_zeros(60 << 20), 64 << 10)
    assert flooding.wait_for_close() == (1009, "")
    assert sent < 16 << 20
    assert bystander.call("get_version")


@pytest.mark.parametrize("encrypted", [False])
def test_a_client_that_ends_its_stream_after_its_login_is_answered(sandbox, agent):
    # Found or not, which depends on whether the kernel still lists its socket as established when it is looked for.
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    for _ in range(3):
        client = socket.create_connection(ENDPOINT)
        requests = [{"command": "connection", "data": {"ipc_token": token, "type": "cli"}}]
        client.sendall(
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
            + b"".join(frame(0x81, json.dumps({**request, "id": number}).encode()) for number, request in enumerate(requests))
        )
        client.shutdown(socket.SHUT_WR)
        client.settimeout(PATIENCE)
        received = b""
        while piece := client.recv(1 << 16):
            received += piece
        client.close()
        head, _, frames = received.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 "), received
        replies = []
        while frames:
            assert frames[1] < 126, frames
            replies.append(json.loads(frames[2 : 2 + frames[1]]))
            frames = frames[2 + frames[1] :]
        assert replies == [{"command": "connection", "data": {"connected": True}, "id": 0}]


def test_a_client_that_keeps_sending_after_a_refused_message_still_learns_why(sandbox, agent):
    # Refused by the WebSocket layer as the message arrives, or by the protocol once it has been read.
    cases = [([], False, 1009, ""), (["[]"], True, 1002, "Missing 'command' required field")]
    for _ in range(2):
        for first, each_a_message, code, reason in cases:
            client = IpcClient(sandbox)
            for message in first:
                client.send(message)
            client.keep_sending(b" " * (16 << 20), 4 << 10, each_a_message)
            assert client.wait_for_close() == (code, reason)
    assert IpcClient(sandbox).log_in().call("get_version")


def test_a_users_long_messages_that_stall_hold_up_only_that_users_long_messages(sandbox, agent):
    long_request = padded({"command": "subscription", "data": {"subscriptions": []}}, 20 << 10).encode()
    # Each of the first 32 takes room for the longest message (256 KiB) from root's budget of 8 MiB, and together they
    # take all of it; the rest wait for room.
    stalled = [IpcClient(sandbox).log_in() for _ in range(60)]
    for client in stalled:
        client.send_in_frames(long_request[:-1], len(long_request), ends=False)

    start = time.monotonic()
    bob = IpcClient(sandbox, sandbox.add_user("bob")).log_in()
    assert time.monotonic() - start < 0.5
    for _ in range(3):
        assert answer_time(bob, long_request.decode()) < PROMPTLY
    # Root's short messages need no room, however many frames carry them.
    root = IpcClient(sandbox).log_in()
    root.send_in_frames(padded({"command": "get_version"}, 4 << 10).encode(), 1)
    assert json.loads(root.receive())["command"] == "get_version"

    waiting = IpcClient(sandbox).log_in()
    waiting.send(long_request.decode())
    with pytest.raises(TimeoutError):
        waiting.receive(timeout=0.5)
    for client in stalled:
        client.send_in_frames(long_request[-1:], 1, begins=False)
    for client in stalled:
        assert json.loads(client.receive())["command"] == "subscription"
    assert json.loads(waiting.receive())["command"] == "subscription"


@pytest.mark.parametrize("encrypted", [False])
def test_messages_that_never_end_are_closed_within_their_time_limit(sandbox, agent):
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    # Two long ones, which take room, and two short ones; then empty frames that never end them, as fast as may be.
    endless = [StalledClient(IPC_PORT).log_in(token) for _ in range(4)]
    closed = {}

    def go_on(index, client, size):
        client.sock.sendall(frame(0x01, b" " * size))
        empty_frames = frame(0x00, b"") * 1000
        start = time.monotonic()
        try:
            while time.monotonic() - start < 3 * MESSAGE_TIME_LIMIT:
                client.sock.sendall(empty_frames)
        except OSError:
            closed[index] = time.monotonic() - start

    for index, client in enumerate(endless):
        in_background(go_on, index, client, (17 << 10) if index % 2 else 100)
    bob = IpcClient(sandbox, sandbox.add_user("bob")).log_in()
    long_request = padded({"command": "get_version"}, 20 << 10)
    assert answer_time(bob, long_request) < PROMPTLY

    wait_for(lambda: len(closed) == len(endless), "the endless messages to be closed", MESSAGE_TIME_LIMIT + 2 * PROMPTLY)
    assert max(closed.values()) < MESSAGE_TIME_LIMIT + PROMPTLY
    assert len(agent.log_lines(TOO_SLOW)) == 4
    assert answer_time(bob, long_request) < PROMPTLY


def test_commands_that_wait_for_a_manager_hold_up_neither_their_users_other_sessions_nor_its_logins(sandbox, world):
    account = world.manager.add_user("alice")
    world.manager.ignore(Command.INIT_TOKEN)
    sandbox.start_agent().wait_until_listening()
    alice = sandbox.add_user("alice")
    graphical = IpcClient(sandbox, alice).log_in(kind="gui")
    enrolment = {"tenant_type": "user", "method": "init_token", "value": account.token}
    for client in [IpcClient(sandbox, alice).log_in() for _ in range(4)]:
        client.send(json.dumps({"command": "add_tenant", "id": 1, "data": enrolment}))
    world.manager.wait_for_message(Command.INIT_TOKEN)
    # The other three wait for the manager too, or for their turn at it.
    time.sleep(1)

    assert answer_time(graphical, '{"command":"get_version","id":1}') < PROMPTLY
    start = time.monotonic()
    IpcClient(sandbox, alice).log_in()
    assert time.monotonic() - start < PROMPTLY


def drop(client, how):
    """Ends the client's connection as a client that crashes does: with the end of its stream ("end"), or with a reset
    ("reset"). Or ends only its side of the stream ("half"), which the agent cannot tell from the first, and reads on.
    """
    transport = client.socket.transport
    sock = transport.get_extra_info("socket")
    if how == "half":
        return sock.shutdown(socket.SHUT_WR)
    if how == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()
    # The transport closes its socket on its event loop's next turn.
    client._wait(asyncio.sleep(0.01))


def come_back(sandbox, deadline):
    """A client that connects again at once, as one restarted after a crash: its connect may reach the agent before
    the end of its old connection does, and is then refused by its user's full quota; it tries again until `deadline`.
    """
    while True:
        try:
            return IpcClient(sandbox)
        except (OSError, websockets.WebSocketException):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


@pytest.mark.parametrize("how", ["end", "reset", "half"])
@pytest.mark.parametrize("encrypted", [True, False], ids=["tls", "cleartext"])
def test_a_client_that_goes_while_its_command_waits_gives_back_its_graphical_slot_and_its_place_at_once(
    sandbox, world, encrypted, how
):
    account = world.manager.add_user("alice")
    answer = world.manager.hold(Command.INIT_TOKEN)
    sandbox.write_settings(encrypted_ipc=encrypted)
    agent = sandbox.start_agent().wait_until_listening()
    graphical = IpcClient(sandbox).log_in(kind="gui")
    # With the graphical client, root's whole quota: a newcomer is let in only once the graphical one has gone.
    others = [IpcClient(sandbox).log_in() for _ in range(63)]
    enrolment = {"tenant_type": "user", "method": "init_token", "value": account.token}
    graphical.send(json.dumps({"command": "add_tenant", "id": 1, "data": enrolment}))
    world.manager.wait_for_message(Command.INIT_TOKEN)

    drop(graphical, how)
    start = time.monotonic()
    assert come_back(sandbox, start + SOON).try_to_log_in("gui") == {"connected": True}
    print(f"\nadmitted {time.monotonic() - start:.3f} s after the old connection's end")
    assert time.monotonic() - start < SOON
    agent.wait_for_log('Last GUI IPC session closed for user Some("root")')
    assert not agent.log_lines("Max connection reached")

    # The command goes on to its end, and the session ends with its reply, which only a client that reads on gets.
    answer.set()
    if how == "half":
        reply = json.loads(graphical.receive())
        assert reply["command"] == "add_tenant" and reply["id"] == 1, reply
    agent.wait_for_log("Error handling websocket message: Disconnected")
    assert others[0].call("get_version")


def test_commands_whose_clients_have_gone_give_back_the_places_of_only_as_many_as_a_users_connections(sandbox, world):
    account = world.manager.add_user("alice")
    world.manager.ignore(Command.INIT_TOKEN)
    sandbox.write_settings(encrypted_ipc=False)
    agent = sandbox.start_agent().wait_until_listening()
    enrolment = {"tenant_type": "user", "method": "init_token", "value": account.token}
    # A client that logs in, sends a command and goes, again and again.
    for count in range(1, 67):
        client = IpcClient(sandbox).log_in()
        client.send(json.dumps({"command": "add_tenant", "id": 1, "data": enrolment}))
        world.manager.wait_for_message(Command.INIT_TOKEN, count)
        drop(client, "end")

    # The last two keep their places until their commands end, as if their clients were still there.
    agent.wait_for_log("has gone while its command runs", count=64)
    others = [IpcClient(sandbox).log_in() for _ in range(62)]
    with pytest.raises((OSError, websockets.WebSocketException)):
        IpcClient(sandbox).log_in()
    assert len(agent.log_lines("has gone while its command runs")) == 64
    assert others[0].call("get_version")


def peak_mib(agent, seconds):
    peak, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, resident_mib(agent))
        time.sleep(0.05)
    return peak


@pytest.mark.parametrize(
    ("sessions", "size", "most_read"),
    [
        # 6 MiB of text that holds 160 MiB parsed, were it all read: one or none fits beside the texts' room.
        (24, (256 << 10) - 64, 8),
        # Within the free size, so that the texts take no room as they arrive: 19 of them parsed fill the budget, and
        # 4 more go ahead in root's places past it.
        (63, (16 << 10) - 64, 32),
    ],
)
def test_requests_whose_commands_wait_are_charged_what_they_hold_parsed(sandbox, world, sessions, size, most_read):
    account = world.manager.add_user("alice")
    world.manager.ignore(Command.INIT_TOKEN)
    # So that memory freed is used again at once under the sanitizers too.
    agent = sandbox.start_agent(env={"ASAN_OPTIONS": "quarantine_size_mb=0"}).wait_until_listening()
    enrolment = {"tenant_type": "user", "method": "init_token", "value": account.token, "padding": []}
    text = json.dumps({"command": "add_tenant", "id": 1, "data": enrolment}, separators=(",", ":"))
    # An empty object in a list holds about 80 bytes once parsed, for its 3 of text.
    request = text.replace('"padding":[]', '"padding":[' + ",".join(["{}"] * ((size - len(text)) // 3)) + "]")
    clients = [IpcClient(sandbox).log_in() for _ in range(sessions)]
    bob = IpcClient(sandbox, sandbox.add_user("bob")).log_in()
    time.sleep(0.5)
    idle = resident_mib(agent)

    for client in clients:
        client.send(request)
    world.manager.wait_for_message(Command.INIT_TOKEN)
    peak = peak_mib(agent, 4)
    # The rest wait, unread, for the room that the first hold until their manager answers.
    read = len(world.manager.received(Command.INIT_TOKEN))
    print(f"\n{sessions} requests of {len(request)} bytes: {read} read, +{peak - idle:.1f} MiB at most")
    assert read <= most_read
    assert answer_time(bob, '{"command":"get_version","id":1}') < PROMPTLY


@pytest.mark.parametrize("encrypted", [False])
def test_an_event_sent_while_a_subscription_is_answered_follows_its_reply(sandbox, agent):
    # A short request, read at once, whose reply takes a while to build: each entry but the first is answered as
    # invalid, at many times its length.
    request = json.dumps({"command": "subscription", "id": 1, "data": {"subscriptions": ["settings_event"] + [0] * 4095}})
    setter = IpcClient(sandbox).log_in()
    missed = []
    for trial in range(10):
        subscriber = IpcClient(sandbox).log_in()
        changes, answered = [], threading.Event()

        def change_settings():
            # Fewer than a reader keeps while it is busy.
            for count in range(64):
                if answered.is_set():
                    return
                value, began = f"{trial}.{count}", time.monotonic()
                setter.call("set_setting", {"id": 9, "type": 3, "value": value})
                changes.append((began, value))

        sent = time.monotonic()
        subscriber.send(request)
        changing = in_background(change_settings)
        assert subscriber._read_message(PATIENCE)["id"] == 1
        replied = time.monotonic()
        answered.set()
        changing.join()
        # Sent after all the others, and read once they have been.
        setter.call("set_setting", {"id": 9, "type": 3, "value": "last"})
        subscriber.wait_for_event("settings_event", lambda data: data["value"] == "last")
        received = {data["value"] for name, data in subscriber.events if name == "settings_event"}
        # Those begun well after the request was sent, and before its reply had come, were sent while it was answered.
        late = [value for began, value in changes if sent + (replied - sent) / 3 <= began < replied]
        missed += [value for value in late if value not in received]
    assert missed == []


@pytest.mark.parametrize("encrypted", [False])
def test_a_subscriber_amid_a_flood_of_events_has_its_own_requests_answered_as_it_reads(sandbox, agent):
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    # So that the kernel holds only a few events for the subscriber, whose receive buffer is as small as may be: what
    # it reads then shows what the agent sends, and not the kernel's queue.
    sandbox.run("sysctl", "-w", "net.ipv4.tcp_wmem=4096 16384 65536")
    subscriber = StalledClient(IPC_PORT).log_in(token, ["settings_event"])
    bob = sandbox.add_user("bob")
    flooding = threading.Event()
    flooding.set()

    def flood():
        client = IpcClient(sandbox, bob).log_in()
        for value in itertools.cycle("ab"):
            if not flooding.is_set():
                return
            client.call("set_setting", {"id": 9, "type": 3, "value": value * (4 << 10)})

    floods = [in_background(flood) for _ in range(4)]
    try:
        # At an honest pace, far slower than the events come.
        for _ in range(200):
            subscriber.read_text()
            time.sleep(0.01)
        start = time.monotonic()
        subscriber.sock.sendall(frame(0x81, b'{"command":"get_version","id":"mine"}'))
        while json.loads(subscriber.read_text()).get("id") != "mine":
            assert time.monotonic() - start < 2 * PROMPTLY, "the subscriber's request waits for the flood to end"
            time.sleep(0.01)
        assert time.monotonic() - start < PROMPTLY
    finally:
        flooding.clear()
        for thread in floods:
            thread.join()


@pytest.mark.parametrize("encrypted", [False])
def test_a_slow_reader_keeps_the_events_it_follows_amid_another_users_storm_of_events(sandbox, agent):
    setter = IpcClient(sandbox).log_in()
    setter.set_free_text_settings_to_their_longest()
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    reader = StalledClient(IPC_PORT, tiny_buffer=False).log_in(token, ["settings_event"])
    bob = IpcClient(sandbox, sandbox.add_user("bob")).log_in()
    mallory = sandbox.add_user("mallory")
    window = IpcClient(sandbox, mallory).log_in("gui")
    second = IpcClient(sandbox, mallory)
    storming = threading.Event()
    storming.set()
    refusals = []

    def storm():
        # Each refusal raises mallory's window: an event for her alone, which the reader can never see. Her graphical
        # client takes them, as an honest one does: one that took nothing for 10 s would be cut, and the storm end.
        while storming.is_set():
            assert second.try_to_log_in("gui") == REFUSED
            refusals.append(time.monotonic())
            if len(refusals) % 50 == 0:
                window.events_so_far().clear()

    reader.send('{"command":"get_all_settings","id":1}')
    # About 8 s for the 2 MB reply, while the storm goes on.
    lengths = []
    reading = in_background(lambda: lengths.append(reader.read_steadily(250_000)))
    storms = in_background(storm)
    time.sleep(1)
    changed = time.monotonic()
    assert bob.call("set_setting", {"id": 9, "type": 3, "value": "bob's"}) == {"status": "success"}
    reading.join()
    storming.clear()
    storms.join()

    assert lengths[0] > 2_000_000
    later = sum(refused > changed for refused in refusals)
    print(f"\n{later} of mallory's events after bob's, while the reader took its reply")
    # Far more than were kept for all readers together.
    assert later > 256
    reader.sock.settimeout(PATIENCE)
    event = json.loads(reader.read_text())
    assert event["command"] == "settings_event" and event["data"]["value"] == "bob's", event


def test_a_long_message_that_stalls_loses_its_turn_and_its_connection(sandbox, agent):
    long_request = padded({"command": "subscription", "data": {"subscriptions": []}}, 20 << 10).encode()
    stalled = [IpcClient(sandbox).log_in() for _ in range(4)]
    for client in stalled:
        client.send_in_frames(long_request[:-1], len(long_request), ends=False)
    waiting = IpcClient(sandbox).log_in()
    waiting.send(long_request.decode())

    assert json.loads(waiting.receive())["command"] == "subscription"
    for client in stalled:
        assert client.wait_for_close() == (1008, "Message too slow")
    assert len(agent.log_lines(TOO_SLOW)) == 4


def test_a_long_message_that_comes_steadily_but_slowly_is_answered(sandbox, agent):
    client = IpcClient(sandbox).log_in()
    # The longest there may be, at 20 KB/s: far longer than 10 s in all, but each 16 KiB well within it.
    request = padded({"command": "subscription", "data": {"subscriptions": ["x" * 60] * 4096}}, 256 << 10).encode()
    start = time.monotonic()
    for begin in range(0, len(request), 4000):
        client.send_in_frames(request[begin : begin + 4000], 4000, begins=begin == 0, ends=begin + 4000 >= len(request))
        time.sleep(max(0, start + (begin + 4000) / 20_000 - time.monotonic()))
    assert json.loads(client.receive())["command"] == "subscription"
    assert time.monotonic() - start > MESSAGE_TIME_LIMIT
    assert not agent.log_lines(TOO_SLOW)


@pytest.mark.parametrize("encrypted", [False])
def test_a_graphical_client_refused_for_a_slow_message_gives_back_its_slot_at_once(sandbox, agent):
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    old = StalledClient(IPC_PORT, tiny_buffer=False)
    assert old.call("connection", {"ipc_token": token})["data"] == {"connected": True}
    # A message that never ends; the client reads the close but leaves its socket open while it logs in again.
    old.sock.sendall(frame(0x01, b"{"))
    old.sock.settimeout(MESSAGE_TIME_LIMIT + PATIENCE)
    assert old.sock.recv(2) == b"\x88\x12"

    start = time.monotonic()
    again = IpcClient(sandbox)
    assert again.try_to_log_in("gui") == {"connected": True}
    print(f"\nadmitted {time.monotonic() - start:.3f} s after the refusal")
    assert not agent.log_lines("Max connection reached")


# The upgrade, and the header of a frame far longer than a message before the login may be: refused at once.
REFUSED_AT_ONCE = (
    b"GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    b"\x82\xff" + (64 << 10).to_bytes(8, "big") + bytes(4)
)

# Processes that open connections to the endpoint at about 1,000 a second in all, each refused at once. Each
# connection is handed over at once to the holder at the other end of the line, so that the agent's search of its
# creator's processes stays short.
_REFUSED_ONES = """
import os, socket, sys, time
port, seconds, opening = int(sys.argv[1]), float(sys.argv[2]), bytes.fromhex(sys.argv[3])
line = socket.socket(fileno=0)
workers = 4
for _ in range(workers - 1):
    if os.fork() == 0:
        break
start = time.monotonic()
for count in range(int(seconds * 1000 / workers)):
    if time.monotonic() > start + seconds:
        break
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as sock:
            sock.send(opening)
            socket.send_fds(line, [b"!"], [sock.fileno()])
    except OSError:
        pass
    time.sleep(max(0, start + count * workers / 1000 - time.monotonic()))
"""


REFUSED_OR_SENT_AWAY = ["Error handling websocket message: Disconnected", "gave way to a newer connection of its user"]


def hold_refused_ones(line, keeps_sending, done):
    """Keeps each connection that comes over `line` for 2.5 s, silent or sending more and more, until `done`."""
    held, more = collections.deque(), bytes(64 << 10)
    line.settimeout(0.01)
    while not done.is_set():
        try:
            _, descriptors, _, _ = socket.recv_fds(line, 1, 1)
        except (TimeoutError, OSError):
            descriptors = []
        now = time.monotonic()
        for descriptor in descriptors:
            held.append((now, socket.socket(fileno=descriptor)))
            held[-1][1].setblocking(False)
        while held and held[0][0] < now - 2.5:
            held.popleft()[1].close()
        for _, sock in held if keeps_sending else []:
            with contextlib.suppress(OSError):
                sock.send(more)
    for _, sock in held:
        sock.close()


@pytest.mark.parametrize("keeps_sending", [False, True])
def test_refused_clients_that_linger_stay_in_their_users_quota_and_cost_only_that_user(sandbox, keeps_sending):
    sandbox.write_settings(encrypted_ipc=False)
    # So that memory freed is used again at once under the sanitizers too.
    agent = sandbox.start_agent(env={"ASAN_OPTIONS": "quarantine_size_mb=0"}).wait_until_listening()
    mallory, bob = sandbox.add_user("mallory"), sandbox.add_user("bob")
    IpcClient(sandbox, bob).log_in().close()
    time.sleep(0.5)
    idle, idle_descriptors = resident_mib(agent), agent.descriptors()
    peaks, done = {"descriptors": 0, "resident": 0}, threading.Event()

    def watch():
        while not done.wait(0.01):
            peaks.update(descriptors=max(peaks["descriptors"], agent.descriptors()))
            peaks.update(resident=max(peaks["resident"], resident_mib(agent)))

    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    threads = [in_background(watch), in_background(hold_refused_ones, ours, keeps_sending, done)]
    flood = [sys.executable, "-ISc", _REFUSED_ONES, str(IPC_PORT), "8", REFUSED_AT_ONCE.hex()]
    sandbox.start(flood, user=mallory, stdin=theirs)
    theirs.close()
    # What the agent did with the flood's clients: refused them, or sent them away for newer ones before that.
    refused = lambda: sum(len(agent.log_lines(text)) for text in REFUSED_OR_SENT_AWAY)  # noqa: E731
    try:
        time.sleep(2)
        before, start, cpu = refused(), time.monotonic(), cpu_seconds(agent)
        logins = []
        for _ in range(10):
            begun = time.monotonic()
            IpcClient(sandbox, bob).log_in().close()
            logins.append(time.monotonic() - begun)
            time.sleep(0.3)
        elapsed = time.monotonic() - start
        rate, load = (refused() - before) / elapsed, (cpu_seconds(agent) - cpu) / elapsed
    finally:
        done.set()
        for thread in threads:
            thread.join()
    grown = peaks["resident"] - idle
    print(f"\n{rate:.0f} refused or sent away a second, {peaks['descriptors']} descriptors, +{grown:.1f} MiB, {load:.2f} cores")
    print(f"another user's logins: {', '.join(f'{login:.3f}' for login in logins)} s")
    # Its quota; the clients of all users that wait to be known, or that close as they give way to newer ones of their
    # user, which keep these turns meanwhile; and the three folders (/proc, a process's, its descriptors') that each of
    # its user's two searches holds open; and the few that the socket lookups under way hold for a moment. A flood that
    # the quotas did not bound holds hundreds more.
    assert peaks["descriptors"] < idle_descriptors + 64 + 128 + 2 * 3 + LOOKUPS_UNDER_WAY
    if build_folder().name == "release":
        assert max(logins) < 0.5
        assert grown < 128
    else:
        # Under the sanitizers the first logins amid the flood took up to 3 s here, the later ones 0.1 s; and their
        # allocator keeps much of what is freed.
        assert statistics.median(logins) < 1
    # As fast as the build and the machine let them come, about 300 a second on the release build here, 60 on the
    # sanitizers'. An agent that falls behind the flood sends most of them away for newer ones before it has read
    # them, since the kernel's queue of connects no longer drops any.
    assert rate > 20


@pytest.mark.parametrize("encrypted", [False])
def test_what_one_users_lingering_clients_are_read_and_thrown_away_is_bounded_for_them_all(sandbox, agent):
    bob = sandbox.add_user("bob")
    sent = [0] * 64

    # Each is refused at its first frame's header, and goes on sending as fast as it can for 4 s.
    def send_on(index):
        with socket.create_connection(ENDPOINT) as sock, contextlib.suppress(OSError):
            sock.sendall(REFUSED_AT_ONCE)
            more, end = bytes(1 << 20), time.monotonic() + 4
            while time.monotonic() < end:
                sock.sendall(more)
                sent[index] += len(more)

    senders = [threading.Thread(target=send_on, args=(index,)) for index in range(64)]
    for sender in senders:
        sender.start()
    time.sleep(1)
    start = time.monotonic()
    IpcClient(sandbox, bob).log_in()
    login = time.monotonic() - start
    for sender in senders:
        sender.join()
    print(f"\n{sum(sent) / (1 << 20):.0f} MiB sent by 64 lingering clients; another user's login {login:.3f} s")
    # 64 MiB thrown away for them all, and what the kernel's buffers of both ends held; 64 MiB for each would be 4 GiB.
    assert sum(sent) < 1 << 30
    assert login < PROMPTLY


def test_sessions_keep_no_buffer_of_the_long_replies_they_have_sent(sandbox):
    sandbox.write_settings(encrypted_ipc=False)
    # So that memory freed is used again at once under the sanitizers too.
    agent = sandbox.start_agent(env={"ASAN_OPTIONS": "quarantine_size_mb=0"}).wait_until_listening()
    setter = IpcClient(sandbox).log_in()
    setter.set_free_text_settings_to_their_longest()
    setter.close()
    sessions = [IpcClient(sandbox).log_in() for _ in range(24)]
    sessions[0].call("get_all_settings")
    time.sleep(0.5)
    before = resident_mib(agent)

    # Each reply is 2 MB: 46 MB in all, were they kept.
    for client in sessions[1:]:
        client.call("get_all_settings")
    time.sleep(0.5)
    assert resident_mib(agent) - before < 24


def test_a_user_past_the_quota_gives_way_or_is_refused_and_nobody_else_is_touched(sandbox, agent):
    bob = IpcClient(sandbox, sandbox.add_user("bob")).log_in()
    residents = [IpcClient(sandbox).log_in() for _ in range(63)]
    idle = [socket.create_connection(ENDPOINT) for _ in range(5)]
    wait_for(lambda: len(agent.log_lines("gave way to a newer connection of its user")) == 4)

    residents.append(IpcClient(sandbox).log_in())
    wait_for(lambda: len(agent.log_lines("gave way to a newer connection of its user")) == 5)
    for connection in idle:
        connection.settimeout(PATIENCE)
        assert connection.recv(1) == b""
    with pytest.raises(OSError):
        IpcClient(sandbox)
    assert agent.log_lines("refused: its user holds 64 logged-in connections already")

    IpcClient(sandbox, "bob").log_in()
    assert bob.call("get_version") and residents[0].call("get_version")


def test_a_client_that_does_not_log_in_in_time_is_closed(sandbox, agent):
    resident = IpcClient(sandbox).log_in()
    silent = socket.create_connection(ENDPOINT)
    silent.settimeout(PATIENCE)
    unknown = IpcClient(sandbox)

    assert unknown.wait_for_close() == (1008, "IPC login timed out")
    assert silent.recv(1) == b""
    # A client still in its handshakes is closed as its handshakes are cut short, just before the record is written.
    agent.wait_for_log("did not log in within 10 s. Discarded.", count=2)
    assert len(agent.log_lines("did not log in within 10 s. Discarded.")) == 2
    assert resident.call("get_version")


def test_idle_connections_of_another_user_do_not_hold_up_a_login(sandbox, agent):
    # Most of them give way to newer ones as their user's quota fills, but each must first be looked up.
    crowd = sandbox.crowd(sandbox.add_user("mallory"), *ENDPOINT, 1000)
    # A login that came behind them all in the kernel's queue of connects would wait for them to be accepted first.
    wait_for(lambda: not waiting_connects(IPC_PORT), "the crowd to be accepted")

    start = time.monotonic()
    IpcClient(sandbox).log_in()
    assert time.monotonic() - start < 0.5

    # Each takes its place in its user's quota, and all but 64 give way before they are looked up.
    agent.wait_for_log("gave way to a newer connection of its user", count=1000 - 64)
    crowd.close()


def test_a_flood_of_connections_that_wait_for_their_lookups_holds_few_descriptors(sandbox, agent):
    # Each lookup searches all of the flood's descriptors, which takes long, and more come meanwhile.
    def log_in():
        start = time.monotonic()
        IpcClient(sandbox).log_in()
        return time.monotonic() - start

    def logins_amid_the_flood():
        return spread_over(log_in, lambda: len(agent.log_lines("gave way to a newer connection")))

    peaks = {}
    times, most = sandbox.flood(agent, sandbox.add_user("mallory"), *ENDPOINT, logins_amid_the_flood, peaks=peaks)
    assert most < 1000
    assert_prompt_amid_a_flood(times, peaks["queued"])
    IpcClient(sandbox).log_in()


def login_time(sandbox):
    start = time.monotonic()
    IpcClient(sandbox).log_in()
    return time.monotonic() - start


def test_one_users_flood_of_tls_hellos_holds_up_no_other_users_login(sandbox, agent):
    # Each hello costs the agent a handshake's crypto, milliseconds of it.
    hellos = sandbox.hellos(sandbox.add_user("mallory"), *ENDPOINT, per_second=200, in_flight=60)
    answered = lambda: len(agent.log_lines("Unable to establish TLS with"))  # noqa: E731
    before = answered()
    start = time.monotonic()
    times = spread_over(lambda: login_time(sandbox), answered)
    rate = (answered() - before) / (time.monotonic() - start)
    hellos.close()
    print(f"\nlogins amid {rate:.0f} hellos a second: {statistics.median(times):.3f} s median, {max(times):.3f} s most")
    assert max(times) < LOGIN_AMID_A_FLOOD, times


def costly_parse():
    """250 KiB of empty objects in a list: each parse builds some 87,000 of them."""
    text = json.dumps({"command": "get_version", "id": 1, "data": []}, separators=(",", ":"))
    return text.replace("[]", "[" + ",".join(["{}"] * (((250 << 10) - len(text)) // 3)) + "]")


def test_users_who_flood_within_their_budgets_with_costly_parses_hold_up_no_other_users_login(sandbox):
    # On a newcomer's 4 cores, of which the floods' parses could take every one.
    sandbox.write_settings(encrypted_ipc=True)
    sandbox.start_agent(preexec_fn=lambda: os.sched_setaffinity(0, range(4))).wait_until_listening()
    request = costly_parse()
    floods = [sandbox.requests(sandbox.add_user(f"flood{n}"), *ENDPOINT, 60, request) for n in range(5)]
    answered = lambda: sum(sandbox.answered(flood) for flood in floods)  # noqa: E731
    times = spread_over(lambda: login_time(sandbox), answered)
    print(f"\nlogins amid {answered()} parses: {statistics.median(times):.3f} s median, {max(times):.3f} s most")
    for flood in floods:
        flood.close()
    assert max(times) < LOGIN_AMID_A_FLOOD, times


@pytest.mark.skipif(build_folder().name != "release", reason="The sanitizers' allocator keeps what is freed")
def test_what_a_flood_of_costly_parses_held_is_given_back_once_it_ends(sandbox, agent):
    IpcClient(sandbox).log_in().close()
    time.sleep(1)
    idle = resident_mib(agent)
    flood = sandbox.requests(sandbox.add_user("flood"), *ENDPOINT, 64, costly_parse())
    time.sleep(10)
    flood.close()
    start = time.monotonic()
    wait_for(lambda: resident_mib(agent) < idle + 32, "the flood's memory to be given back", 20)
    peak = resident_mib(agent, "VmHWM")
    print(f"\nidle {idle:.1f} MiB, {peak:.1f} at the peak, back within 32 in {time.monotonic() - start:.1f} s")
    # Else there was nothing to give back.
    assert peak > idle + 32


def test_a_crowd_whose_processes_hold_many_descriptors_holds_up_only_its_own_lookups(sandbox, agent):
    mallory, bob = sandbox.add_user("mallory"), sandbox.add_user("bob")
    # Each of the crowd's lookups searches every descriptor of these processes, which come first in /proc.
    ballast = [sandbox.crowd(mallory, *ENDPOINT, 0, descriptors=15000) for _ in range(6)]
    crowd = sandbox.crowd(mallory, *ENDPOINT, 1000)
    wait_for(lambda: not waiting_connects(IPC_PORT), "the crowd to be accepted")

    start = time.monotonic()
    IpcClient(sandbox).log_in()
    IpcClient(sandbox, bob).log_in()
    assert time.monotonic() - start < 1
    for held in [crowd, *ballast]:
        held.close()


def test_users_that_have_no_name_have_a_quota_each(sandbox, agent):
    # Neither user id has a line in /etc/passwd, but the kernel tells their clients apart.
    first = [IpcClient(sandbox, sock=sock).log_in() for sock in sandbox.connections_as(50001, *ENDPOINT, 64)]
    second = IpcClient(sandbox, sock=sandbox.connections_as(50002, *ENDPOINT, 1)[0]).log_in()
    with pytest.raises(OSError):
        IpcClient(sandbox, sock=sandbox.connections_as(50001, *ENDPOINT, 1)[0])
    assert agent.log_lines("refused: its user holds 64 logged-in connections already")
    assert second.call("get_version") and first[0].call("get_version")


def test_an_agent_that_finds_the_port_taken_leaves_the_credentials_alone(sandbox, agent):
    before = ipc_files(sandbox)
    agent.kill()

    with socket.create_server(ENDPOINT):
        assert agent.restart().wait(timeout=60) == 1

    assert len(agent.log_lines("Will retry in 3 seconds...")) == 6
    assert agent.log_lines("on 127.0.0.1:11037. We waited too long. Stopped.")
    assert ipc_files(sandbox) == before


@pytest.mark.parametrize(
    "obstacle, message",
    [
        ("ipc.token", "Unable to create IPC authentication token: "),
        ("ipc_key.pem", "Unable to load TLS config for IPC server: "),
    ],
)
def test_an_endpoint_that_cannot_be_opened_gives_status_1(sandbox, obstacle, message):
    (sandbox.workspace / "ipc" / obstacle).mkdir(parents=True)
    agent = sandbox.start_agent()
    assert agent.wait() == 1
    assert agent.log_lines(message)
