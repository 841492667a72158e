"""Floods of long messages from local clients: what the agent holds, resident MiB

On both endpoints at once: first 4 and 4 clients with one fragmented message of 60 MiB each, of
which 2 on the endpoint have not logged in; then 150 logged-in clients of the endpoint, of three
users, with 64 KiB, 256 KiB or 1 MiB each, and 100 clients of the feed, of two users, with 16 KiB
ten times or 64 KiB once. Every message is a JSON array of zeros. Then 64 clients of one user that
send requests of 250 KiB of empty objects, which a parser builds 87,000 of, again and again for 10 s.

Then clients that read nothing, each case on a fresh agent, until the agent has cut them: 4 that
send `get_version` with ids of 200 KiB again and again; 8 subscribers of `settings_event` while
another client sets a free-text setting to 250 KiB values 128 times; 64 that send subscription
requests listing 4,096 numbers (8 KiB) again and again; 16 that send `get_version` with ids as long
as a message may be. Meanwhile another user's 20 KiB request is answered in so many ms.
"""

import contextlib
import json
import re
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import websockets

from standins.checks import wait_for
from standins.ipc_client import IpcClient, WebSocketClient, array_of_zeros
from standins.programs import IPC_PORT
from standins.stalled_client import stall

from .report import print_row

FEED_PORT = 9001
FEED_URL = f"ws://127.0.0.1:{FEED_PORT}"
FRAME = 64 << 10


def run(sandbox):
    agent = sandbox.start_agent(service_mode=True).wait_until_listening().wait_until_listening(FEED_PORT)
    users = [sandbox.add_user(f"flood{number}") for number in range(3)]
    IpcClient(sandbox).log_in().close()
    WebSocketClient(FEED_URL).close()
    time.sleep(1)
    idle = memory(agent)["VmRSS"]

    other = IpcClient(sandbox, users[0]).log_in()
    answer = answer_ms(other)
    other.close()

    print_row("", ["peak", "after", "peak - idle", "answer, ms"])
    print_row("idle", [f"{idle:.1f}", "", "", answer])
    floods = {"4 + 4 clients, 60 MiB": sixty_mib, "150 + 100 clients, 16 KiB to 1 MiB": many_clients}
    floods["64 clients, 250 KiB of empty objects"] = costly_parses
    for title, flood in floods.items():
        reset_peak(agent)
        flood(sandbox, users)
        time.sleep(1)
        figures = memory(agent)
        peak, after = figures["VmHWM"], figures["VmRSS"]
        print_row(title, [f"{peak:.1f}", f"{after:.1f}", f"{peak - idle:.1f}", ""])
    agent.kill()

    # The stalled clients speak plain WebSocket.
    sandbox.write_settings(encrypted_ipc=False)
    stalls = {"4 stall on 200 KiB replies": long_replies, "8 stall on 250 KiB events": large_events}
    stalls["64 stall on 8 KiB lists"] = many_lists
    stalls["16 stall on 256 KiB replies"] = longest_replies
    for title, case in stalls.items():
        agent = sandbox.start_agent(service_mode=True).wait_until_listening()
        other = IpcClient(sandbox, users[0]).log_in()
        time.sleep(1)
        idle = memory(agent)["VmRSS"]
        reset_peak(agent)
        clients, answer = case(sandbox, other)
        wait_for(lambda: all(client.is_cut() for client in clients), "the stalled clients to be cut", 300)
        time.sleep(1)
        figures = memory(agent)
        peak, after = figures["VmHWM"], figures["VmRSS"]
        print_row(title, [f"{peak:.1f}", f"{after:.1f}", f"{peak - idle:.1f}", answer])
        other.close()
        agent.kill()


def answer_ms(client):
    """How long another user's 20 KiB request takes to be answered."""
    request = json.dumps({"command": "get_version", "id": "x" * (20 << 10)})
    start = time.monotonic()
    client.send(request)
    client.receive()
    return f"{(time.monotonic() - start) * 1000:.1f}"


def long_replies(sandbox, other):
    request = json.dumps({"command": "get_version", "id": "x" * (200 << 10)})
    return stall(sandbox, 4, request), answer_ms(other)


def large_events(sandbox, other):
    clients = stall(sandbox, 8, subscriptions=["settings_event"])
    publisher = IpcClient(sandbox).log_in()
    for number in range(128):
        publisher.call("set_setting", {"id": 9, "type": 3, "value": f"{number}".ljust(250 << 10, "v")})
        if number == 64:
            answer = answer_ms(other)
    publisher.close()
    return clients, answer


def many_lists(sandbox, other):
    listing = {"command": "subscription", "id": 1, "data": {"subscriptions": [0] * 4096}}
    request = json.dumps(listing, separators=(",", ":"))
    # While the replies are being built.
    answers = []
    clients = stall(sandbox, 64, request, meanwhile=lambda: answers.append(answer_ms(other)))
    return clients, answers[0]


def longest_replies(sandbox, other):
    """As long as a message may be, and so is each reply."""
    request = json.dumps({"command": "get_version", "id": "x" * ((256 << 10) - 100)})
    return stall(sandbox, 16, request), answer_ms(other)


def reset_peak(agent):
    Path(f"/proc/{agent.pid}/clear_refs").write_text("5")


def sixty_mib(sandbox, _users):
    clients = [IpcClient(sandbox) for _ in range(2)] + [IpcClient(sandbox).log_in() for _ in range(2)]
    clients += [WebSocketClient(FEED_URL) for _ in range(4)]
    message = array_of_zeros(60 << 20)
    send_all([(client, message, 1) for client in clients])


def many_clients(sandbox, users):
    sizes = [64 << 10, 256 << 10, 1 << 20]
    ipc = [
        IpcClient(sandbox, sock=connection).log_in()
        for user in users
        for connection in sandbox.connections_as(user, "127.0.0.1", IPC_PORT, 50)
    ]
    feed = [
        WebSocketClient(FEED_URL, sock=connection)
        for user in users[:2]
        for connection in sandbox.connections_as(user, "127.0.0.1", FEED_PORT, 50)
    ]
    messages = {size: array_of_zeros(size) for size in [16 << 10, *sizes, 64 << 10]}
    work = [(client, messages[sizes[n % 3]], 1) for n, client in enumerate(ipc)]
    for n, client in enumerate(feed):
        work.append((client, messages[16 << 10], 10) if n % 2 else (client, messages[64 << 10], 1))
    send_all(work)


def costly_parses(sandbox, users, sessions=64):
    text = json.dumps({"command": "get_version", "id": 1, "data": []}, separators=(",", ":"))
    request = text.replace("[]", "[" + ",".join(["{}"] * (((250 << 10) - len(text)) // 3)) + "]")
    requests = sandbox.requests(users[1], "127.0.0.1", IPC_PORT, sessions, request)
    time.sleep(10)
    requests.close()


def send_all(work):
    """Each client sends its message so many times, all at once, and then closes."""

    def send(client, message, times):
        for _ in range(times):
            client.send_in_frames(message, FRAME)
        # The feed ends a connection whose record is too long without a word, so it may be gone already.
        with contextlib.suppress(websockets.exceptions.ConnectionClosed):
            client.close()

    with ThreadPoolExecutor(max_workers=len(work)) as pool:
        for done in [pool.submit(send, *item) for item in work]:
            done.result()


def memory(agent):
    """The process's resident memory and its peak, in MiB."""
    status = Path(f"/proc/{agent.pid}/status").read_text()
    return {key: int(re.search(rf"{key}:\s*(\d+) kB", status)[1]) / 1024 for key in ("VmRSS", "VmHWM")}
