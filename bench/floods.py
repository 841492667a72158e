"""Floods of long messages from local clients: what the agent holds, resident MiB

On both endpoints at once: first 4 and 4 clients with one fragmented message of 60 MiB each, of
which 2 on the endpoint have not logged in; then 150 logged-in clients of the endpoint, of three
users, with 64 KiB, 256 KiB or 1 MiB each, and 100 clients of the feed, of two users, with 16 KiB
ten times or 64 KiB once. Every message is a JSON array of zeros.
"""

import contextlib
import re
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import websockets

from standins.ipc_client import IpcClient, WebSocketClient, array_of_zeros
from standins.programs import IPC_PORT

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

    print_row("", ["peak", "after", "peak - idle"])
    print_row("idle", [f"{idle:.1f}", "", ""])
    floods = {"4 + 4 clients, 60 MiB": sixty_mib, "150 + 100 clients, 16 KiB to 1 MiB": many_clients}
    for title, flood in floods.items():
        # Resets the peak.
        Path(f"/proc/{agent.pid}/clear_refs").write_text("5")
        flood(sandbox, users)
        time.sleep(1)
        figures = memory(agent)
        peak, after = figures["VmHWM"], figures["VmRSS"]
        print_row(title, [f"{peak:.1f}", f"{after:.1f}", f"{peak - idle:.1f}"])
    agent.kill()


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
