"""What one client costs others of the endpoint: each case on a fresh agent, in seconds or MiB

Slow commands: four command-line clients of one user add a tenant while the manager does not
answer; meanwhile that user's graphical client asks for `get_version`, and a new client of that
user logs in. Events: a subscriber with a receive buffer as small as the kernel allows, which reads
one message every 5 ms while another user's sessions set a setting to values of 40 KiB as fast as
they can, asks for `get_version`. Trickles: 60 sessions of root each send 16 KiB
and 64 bytes of a 20 KiB message and stop, and are replaced as they are cut; another user logs in
and sends three 20 KiB requests one after the other. Endless messages: four sessions begin a message
(two past the free size) and send empty continuations as fast as they can; another user's 20 KiB
request meanwhile. Idle after long replies: 64 sessions each read `get_all_settings` with the 8
free-text settings at 250 KiB, and stay; then three rounds of 64 sessions that read it twice each and
leave, all over TLS. Memory is resident MiB above the idle agent's.
"""

import itertools
import json
import re
import socket
import threading
import time
from pathlib import Path

import websockets

from standins.cells import Command
from standins.checks import in_background, wait_for
from standins.ipc_client import IpcClient
from standins.stalled_client import StalledClient, frame
from standins.programs import IPC_PORT
from standins.world import World

from .report import print_row

GIVE_UP = 30


def run(sandbox):
    sandbox.write_settings(encrypted_ipc=False)
    bob = sandbox.add_user("bob")
    for title, case in [
        ("slow commands", slow_commands),
        ("events", events),
        ("trickles", trickles),
        ("endless messages", endless),
        ("idle after long replies", idle_after_long_replies),
    ]:
        print(f"  {title}", flush=True)
        for row, figure in case(sandbox, bob).items():
            print_row(f"  {row}", [figure])



def timed(action):
    """Seconds, or how long it took to fail."""
    start = time.monotonic()
    try:
        action()
    except TimeoutError:
        return f">{GIVE_UP}"
    except (AssertionError, websockets.ConnectionClosed) as failure:
        return f"{type(failure).__name__} after {time.monotonic() - start:.1f}"
    return f"{time.monotonic() - start:.3f}"


def answer(client, request):
    client.send(request)
    while "id" not in json.loads(client.receive(timeout=GIVE_UP)):
        pass


def long_request():
    return json.dumps({"command": "get_version", "id": "x" * ((20 << 10) - 32)})


def slow_commands(sandbox, _bob):
    world = World(sandbox)
    account = world.manager.add_user("alice")
    world.manager.ignore(Command.INIT_TOKEN)
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    alice = sandbox.add_user("alice")
    graphical = IpcClient(sandbox, alice).log_in(kind="gui")
    enrolment = {"tenant_type": "user", "method": "init_token", "value": account.token}
    for client in [IpcClient(sandbox, alice).log_in() for _ in range(4)]:
        client.send(json.dumps({"command": "add_tenant", "id": 1, "data": enrolment}))
    world.manager.wait_for_message(Command.INIT_TOKEN)
    time.sleep(1)
    figures = {
        "graphical get_version": timed(lambda: answer(graphical, '{"command":"get_version","id":1}')),
        "new login": timed(lambda: IpcClient(sandbox, alice).log_in()),
    }
    agent.kill()
    return figures


def events(sandbox, bob, size=40 << 10, pace=0.005):
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    # Its receive buffer is as small as may be, so that the kernel does not read for it.
    subscriber = StalledClient(IPC_PORT).log_in(token, ["settings_event"])
    flooding, calls = threading.Event(), itertools.count()
    flooding.set()

    def flood():
        client = IpcClient(sandbox, bob).log_in()
        # Events of 40 KiB, so that what the kernel holds for the subscriber is a few hundred of them.
        for value in itertools.cycle("ab"):
            if not flooding.is_set():
                return
            client.call("set_setting", {"id": 9, "type": 3, "value": value * size})
            next(calls)

    floods = [in_background(flood) for _ in range(4)]
    for _ in range(400):
        subscriber.read_text()
        time.sleep(pace)
    start, before = time.monotonic(), next(calls)
    subscriber.sock.sendall(frame(0x81, b'{"command":"get_version","id":"mine"}'))
    while json.loads(subscriber.read_text()).get("id") != "mine" and time.monotonic() - start < GIVE_UP:
        time.sleep(pace)
    elapsed = time.monotonic() - start
    rate = (next(calls) - before) / elapsed
    flooding.clear()
    for thread in floods:
        thread.join()
    agent.kill()
    return {"own request": f"{elapsed:.3f}", "events a second": f"{rate:.0f}"}


def trickles(sandbox, bob):
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    going = threading.Event()
    going.set()
    part = frame(0x81, b" " * (20 << 10))[: 8 + (16 << 10) + 64]

    def trickle():
        while going.is_set():
            client = StalledClient(IPC_PORT).log_in(token)
            client.sock.sendall(part)
            try:
                while client.sock.recv(1 << 16):
                    pass
            except OSError:
                pass
            client.sock.close()

    threads = [in_background(trickle) for _ in range(60)]
    time.sleep(2)
    figures = {}
    client = None

    def log_in():
        nonlocal client
        client = IpcClient(sandbox, bob).log_in()

    figures["another user's login"] = timed(log_in)
    for number in range(3):
        figures[f"another user's 20 KiB request {number + 1}"] = timed(lambda: answer(client, long_request()))
    going.clear()
    agent.kill()
    for thread in threads:
        thread.join()
    return figures


def endless(sandbox, bob):
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    closed = {}

    def go_on(index, size):
        client = StalledClient(IPC_PORT).log_in(token)
        client.sock.sendall(frame(0x01, b" " * size))
        empty_frames = frame(0x00, b"") * 1000
        start = time.monotonic()
        try:
            while time.monotonic() - start < GIVE_UP:
                client.sock.sendall(empty_frames)
        except OSError:
            closed[index] = time.monotonic() - start

    threads = [in_background(go_on, index, (17 << 10) if index % 2 else 100) for index in range(4)]
    client = IpcClient(sandbox, bob).log_in()
    figures = {"another user's 20 KiB request": timed(lambda: answer(client, long_request()))}
    for thread in threads:
        thread.join()
    times = [f"{closed[index]:.1f}" if index in closed else f">{GIVE_UP}" for index in range(4)]
    figures["closed after, s (short, long, ...)"] = " ".join(times)
    figures["arrival records"] = str(len(agent.log_lines(re.compile("did not arrive whole"))))
    agent.kill()
    return figures


def idle_after_long_replies(sandbox, _bob):
    # As graphical clients connect.
    sandbox.write_settings(encrypted_ipc=True)
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    setter = IpcClient(sandbox).log_in()
    setter.set_free_text_settings_to_their_longest()
    setter.send('{"command":"get_all_settings","id":1}')
    size = len(setter.receive().encode())
    setter.close()
    time.sleep(1)
    idle = resident(agent)
    sessions = [IpcClient(sandbox).log_in() for _ in range(64)]
    for client in sessions:
        client.call("get_all_settings")
    time.sleep(2)
    figures = {"reply, bytes": str(size), "held by 64 idle sessions, MiB": f"{resident(agent) - idle:.1f}"}
    for client in sessions:
        client.close()
    after_rounds = []
    for _ in range(3):
        sessions = [IpcClient(sandbox).log_in() for _ in range(64)]
        for client in sessions * 2:
            client.call("get_all_settings")
        for client in sessions:
            client.close()
        time.sleep(1)
        after_rounds.append(f"{resident(agent) - idle:.1f}")
    figures["after rounds of 64 sessions, 2 each, MiB"] = " ".join(after_rounds)
    figures["peak, MiB"] = f"{peak(agent) - idle:.1f}"
    agent.kill()
    return figures


def resident(agent, key="VmRSS"):
    status = Path(f"/proc/{agent.pid}/status").read_text()
    return int(re.search(rf"{key}:\s*(\d+) kB", status)[1]) / 1024


def peak(agent):
    return resident(agent, "VmHWM")
