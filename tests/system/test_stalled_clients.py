"""Local clients that stop reading what they are sent, while they go on sending: each is cut once it has
taken less than 16 KiB in 10 s of what it is sent, and meanwhile it holds up nobody else."""

import fcntl
import json
import re
import socket
import termios
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from standins.cells import Command
from standins.checks import wait_for
from standins.ipc_client import IpcClient, WebSocketClient
from standins.programs import IPC_PORT
from standins.sandbox import build_folder
from standins.stalled_client import StalledClient, stall

FEED_PORT = 9001
WRITE_LIMIT = 10
# From the write that finds the kernel's buffers full to the reset, with room for a loaded machine.
CUT_WITHIN = WRITE_LIMIT + 10
NOT_TAKEN = "the peer took less than 16 KiB of what it was sent in 10 s"
GAVE_WAY = (
    "it took less than 3276 bytes in 2 s of what it was sent while its user's sessions waited for room in their 8 MiB, "
    "and had taken least of it"
)
# The release build answers within a second; the sanitizers' build needs more.
PROMPTLY = 3
SOON = 1 if build_folder().name == "release" else PROMPTLY


@pytest.fixture
def agent(sandbox):
    sandbox.write_settings(encrypted_ipc=False)
    return sandbox.start_agent().wait_until_listening().wait_until_listening(FEED_PORT)


def padded(request, size):
    """The request as a text of exactly `size` bytes, its id made long enough."""
    text = json.dumps({**request, "id": ""}, separators=(",", ":"))
    return json.dumps({**request, "id": "x" * (size - len(text))}, separators=(",", ":"))


def answer_time(client, request):
    start = time.monotonic()
    client.send(request)
    reply = json.loads(client.receive())
    assert reply["id"] == json.loads(request)["id"]
    return time.monotonic() - start


def wait_until_cut(agent, clients, record=None, within=CUT_WITHIN):
    """Until the agent has reset each client, and has logged `record` for each."""
    wait_for(lambda: all(client.is_cut() for client in clients), "the stalled clients to be cut", within)
    if record:
        wait_for(lambda: len(agent.log_lines(record)) == len(clients))


def test_clients_that_read_no_replies_give_back_the_turns_of_their_long_messages(sandbox, agent):
    bob = IpcClient(sandbox, sandbox.add_user("bob")).log_in()
    # Each reply repeats the request's id.
    stalled = stall(sandbox, 4, padded({"command": "get_version"}, 200 << 10))

    assert answer_time(bob, padded({"command": "get_version"}, 20 << 10)) < PROMPTLY
    wait_until_cut(agent, stalled, f"Error handling websocket message: {NOT_TAKEN}")
    assert bob.call("get_version")


def test_subscribers_that_read_no_events_hold_up_nobody_and_are_cut(sandbox, agent):
    bob = IpcClient(sandbox, sandbox.add_user("bob")).log_in()
    stalled = stall(sandbox, 8, subscriptions=["settings_event"])
    publisher = IpcClient(sandbox, sandbox.add_user("carol")).log_in()

    for number in range(128):
        value = f"{number}".ljust(250 << 10, "v")
        assert publisher.call("set_setting", {"id": 9, "type": 3, "value": value}) == {"status": "success"}
        if number % 32 == 0:
            assert answer_time(bob, '{"command":"get_version","id":1}') < PROMPTLY
    wait_until_cut(agent, stalled, re.compile(f"Error sending broadcast message to .*: {NOT_TAKEN}"))
    assert bob.call("get_version")


def test_many_sessions_of_one_user_that_pipeline_large_reply_requests_are_answered_as_far_as_its_budget_goes(
    sandbox, agent
):
    bob = IpcClient(sandbox, sandbox.add_user("bob")).log_in()
    # 8 KiB, within the free size; each number gets a reply of 80 bytes, 320 KiB in all: about 26 fill the budget.
    request = {"command": "subscription", "id": 1, "data": {"subscriptions": [0] * 4096}}
    listing = json.dumps(request, separators=(",", ":"))
    asked = []
    stalled = stall(sandbox, 40, listing, meanwhile=lambda: asked.append(bob.call("get_version")))

    assert asked and answer_time(bob, '{"command":"get_version","id":1}') < PROMPTLY
    # The replies that fill the budget first; those that wait for room meanwhile have it as the stalled ones give way,
    # one after another, and are cut in turn.
    wait_until_cut(agent, stalled, within=2 * CUT_WITHIN)
    gave_way = len(agent.log_lines(f"Error handling websocket message: {GAVE_WAY}"))
    assert gave_way > 0
    wait_for(lambda: len(agent.log_lines(f"Error handling websocket message: {NOT_TAKEN}")) + gave_way == len(stalled))
    assert bob.call("get_version")


@pytest.fixture
def longest_reply(sandbox, agent):
    """The free-text settings at their longest make a reply of 2 MB, which the kernel would take whole at once."""
    IpcClient(sandbox, sandbox.add_user("carol")).log_in().set_free_text_settings_to_their_longest()
    return '{"command":"get_all_settings","id":1}'


def test_a_client_that_reads_a_byte_a_second_is_cut_within_the_pace_of_the_longest_reply(sandbox, agent, longest_reply):
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    slow = StalledClient(IPC_PORT, tiny_buffer=False).log_in(token)

    start = time.monotonic()
    slow.send(longest_reply)
    slow.trickle()
    wait_until_cut(agent, [slow], f"Error handling websocket message: {NOT_TAKEN}", within=WRITE_LIMIT + 5)
    print(f"\ncut {time.monotonic() - start:.2f} s after its request")
    [record] = agent.log_lines(NOT_TAKEN)
    port = slow.sock.getsockname()[1]
    assert record.rstrip().endswith(f'; IPC client 127.0.0.1:{port} (User: Some("root")) cut'), record
    assert IpcClient(sandbox, "carol").log_in().call("get_version")


def test_a_client_that_reads_steadily_but_slowly_gets_the_longest_reply_whole(sandbox, agent, longest_reply):
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    slow = StalledClient(IPC_PORT, tiny_buffer=False).log_in(token)

    start = time.monotonic()
    slow.send(longest_reply)
    reply = slow.read_text(rate=150_000)
    print(f"\n{len(reply):,} bytes at 150 KB/s in {time.monotonic() - start:.2f} s")
    assert len(reply) > 2_000_000 and json.loads(reply)["id"] == 1
    assert not agent.log_lines(NOT_TAKEN)


def test_slow_readers_of_the_longest_reply_hold_up_neither_their_users_other_sessions_nor_its_logins(sandbox, agent):
    IpcClient(sandbox, sandbox.add_user("carol")).log_in().set_free_text_settings_to_their_longest()
    graphical = IpcClient(sandbox).log_in(kind="gui")
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    # Each takes its 2 MB in about 8 s, and as many of root's sessions as root has turns at answering.
    readers = [StalledClient(IPC_PORT, tiny_buffer=False).log_in(token) for _ in range(4)]
    with ThreadPoolExecutor(max_workers=len(readers)) as pool:
        start = time.monotonic()
        for reader in readers:
            reader.send('{"command":"get_all_settings","id":1}')
        lengths = [pool.submit(reader.read_steadily, 250_000) for reader in readers]
        time.sleep(1)

        assert answer_time(graphical, '{"command":"get_version","id":1}') < SOON
        login = time.monotonic()
        IpcClient(sandbox).log_in()
        assert time.monotonic() - login < SOON
        # A long request does not fit beside them, though their user is within its budget: it waits for room, and
        # none of them, reading steadily, gives way to it.
        setting = {"id": 4, "type": 3, "value": "w" * (100 << 10)}
        assert graphical.call("set_setting", setting) == {"status": "success"}
        assert all(length.result() > 2_000_000 for length in lengths)
    # They were still reading meanwhile.
    assert time.monotonic() - start > 5
    assert not agent.log_lines(GAVE_WAY)


def test_stalled_readers_that_take_their_user_past_its_budget_give_way_to_its_long_messages(sandbox, agent, longest_reply):
    graphical = IpcClient(sandbox).log_in(kind="gui")
    # Five replies of 2 MB that nobody reads: 10 MB, past root's 8 MiB, once all are being written. A client can stall
    # while its reply is still being built, which holds nothing yet.
    stalled = stall(sandbox, 5, longest_reply)
    wait_for(lambda: all(unread(client.sock) > 512 for client in stalled), "the replies to be written")

    # A short request goes ahead of them; a long one waits for room until one has stalled for 2 s, and goes.
    assert answer_time(graphical, '{"command":"get_version","id":1}') < SOON
    start = time.monotonic()
    assert graphical.call("set_setting", {"id": 4, "type": 3, "value": "w" * (100 << 10)}) == {"status": "success"}
    print(f"\nthe long request answered in {time.monotonic() - start:.3f} s")
    # As many went as made room for it, one at a time, each logged with the limit; the others go at their pace.
    records = agent.log_lines(GAVE_WAY)
    assert 1 <= len(records) < len(stalled), records
    for record in records:
        assert re.search(r'; IPC client 127\.0\.0\.1:\d+ \(User: Some\("root"\)\) cut$', record.rstrip()), record
    wait_until_cut(agent, stalled)
    assert len(agent.log_lines(f"Error handling websocket message: {NOT_TAKEN}")) == len(stalled) - len(records)
    assert graphical.call("get_version")


def unread(sock):
    """What the kernel holds for the client that it has not read."""
    return int.from_bytes(fcntl.ioctl(sock, termios.FIONREAD, bytes(4)), "little")


def log_in_graphical_again(sandbox):
    """How long a graphical client that has just closed takes to be admitted again on a new connection."""
    start = time.monotonic()
    while (client := IpcClient(sandbox)).try_to_log_in("gui") != {"connected": True}:
        client.close()
        assert time.monotonic() - start < PROMPTLY, "the graphical client was not admitted again"
    return client, time.monotonic() - start


@pytest.mark.parametrize("rate", [200_000, 400_000])
def test_steady_readers_past_their_users_budget_are_never_cut_and_hold_up_none_of_its_short_requests(
    sandbox, agent, longest_reply, rate
):
    graphical = IpcClient(sandbox).log_in(kind="gui")
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    # Five replies of 2 MB, 10 MB in all, past root's 8 MiB until the first is read whole, some 5 or 10 s later.
    readers = [StalledClient(IPC_PORT, tiny_buffer=False).log_in(token) for _ in range(5)]
    with ThreadPoolExecutor(max_workers=len(readers)) as pool:
        for reader in readers:
            reader.send(longest_reply)
        lengths = [pool.submit(reader.read_steadily, rate) for reader in readers]
        time.sleep(1)

        version = answer_time(graphical, '{"command":"get_version","id":1}')
        graphical.close()
        graphical, login = log_in_graphical_again(sandbox)
        version_again = answer_time(graphical, '{"command":"get_version","id":1}')
        print(f"\nget_version in {version:.3f} s, a graphical client again in {login:.3f} s, then {version_again:.3f} s")
        assert max(version, login, version_again) < SOON
        assert not any(length.done() for length in lengths)
        assert all(length.result() > 2_000_000 for length in lengths)
    assert not agent.log_lines(GAVE_WAY)


def test_many_sessions_of_one_user_that_read_their_replies_steadily_past_its_budget_are_never_cut(sandbox, agent):
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    # Each number gets a reply of 80 bytes: 320 KiB each, 20 MiB in all, of which some 26 fit in root's budget at once.
    listing = json.dumps({"command": "subscription", "id": 1, "data": {"subscriptions": [0] * 4096}})
    readers = [StalledClient(IPC_PORT, tiny_buffer=False).log_in(token) for _ in range(64)]
    with ThreadPoolExecutor(max_workers=len(readers)) as pool:
        for reader in readers:
            reader.send(listing)
        lengths = [pool.submit(reader.read_steadily, 240_000) for reader in readers]
        assert all(length.result() > 320 << 10 for length in lengths)
    assert not agent.log_lines(GAVE_WAY)


def test_a_feed_client_that_reads_no_answers_to_its_pings_is_cut(sandbox, agent):
    stalled = stall(sandbox, 2, port=FEED_PORT)
    wait_until_cut(agent, stalled)
    IpcClient(sandbox).log_in()


def test_a_client_that_gives_way_to_newer_ones_of_its_user_is_cut_at_once_while_it_reads_nothing(sandbox, agent):
    # Not logged in, it pings until the agent's answers no longer go out.
    [stalled] = stall(sandbox, 1, login=False)
    # Its place in its user's quota goes to the 64th newer connection: from then on, nothing counts it.
    newer = [socket.create_connection(("127.0.0.1", IPC_PORT)) for _ in range(64)]
    agent.wait_for_log("gave way to a newer connection of its user")
    start = time.monotonic()
    wait_for(stalled.is_cut, "the client that gave way to be cut", CUT_WITHIN)
    assert time.monotonic() - start < PROMPTLY
    for connection in newer:
        connection.close()


def test_sessions_that_wait_for_room_in_their_users_budget_still_give_way_and_time_out(sandbox, world, agent):
    account = world.manager.add_user("alice")
    world.manager.ignore(Command.INIT_TOKEN)
    # Root's budget is held by two requests whose commands wait for a manager that never answers: what they hold
    # parsed, 7 MiB each, is no client's to take, so nothing gives way. Four short ones that wait for it too hold
    # root's places past its budget.
    enrolment = {"tenant_type": "user", "method": "init_token", "value": account.token, "padding": []}
    short = json.dumps({"command": "add_tenant", "id": 1, "data": enrolment}, separators=(",", ":"))
    long = short.replace('"padding":[]', '"padding":[' + ",".join(["{}"] * (((256 << 10) - 64 - len(short)) // 3)) + "]")
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    holders = [StalledClient(IPC_PORT, tiny_buffer=False).log_in(token) for _ in range(6)]
    for holder, request in zip(holders, [long, long, short, short, short, short]):
        holder.send(request)
        if request is long:
            world.manager.wait_for_message(Command.INIT_TOKEN, count=holders.index(holder) + 1)
    world.manager.wait_for_message(Command.INIT_TOKEN, count=len(holders))
    idle = agent.descriptors()
    # Each sends a login, which waits for room in that budget or a place past it, before the newer ones take its place
    # in the quota.
    waiting = []
    for _ in range(100):
        waiting.append(WebSocketClient(f"ws://127.0.0.1:{IPC_PORT}"))
        waiting[-1].send(json.dumps({"command": "connection", "id": 1, "data": {"ipc_token": "-", "type": "cli"}}))

    # Long before the manager's silence ends the commands.
    agent.wait_for_log("gave way to a newer connection of its user", count=100 - (64 - 6), timeout=WRITE_LIMIT / 2)
    # The displaced ones are closed right after their record.
    wait_for(lambda: agent.descriptors() < idle + 64, "the displaced connections closed")
