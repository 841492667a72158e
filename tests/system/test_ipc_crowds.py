"""Other users' floods of the IPC endpoint: TLS hellos, and the events that wake sessions."""

import os
import resource
import socket
import statistics
import sys
import time
from pathlib import Path

import pytest

from standins.ipc_client import IpcClient
from standins.programs import IPC_PORT
from standins.sandbox import WEBSOCKET_FRAMES, Sandbox, build_folder

ENDPOINT = ("127.0.0.1", IPC_PORT)
# Another user's login amid other users' floods, on the release build; the sanitizers' build needs more.
LOGIN_AMID_A_FLOOD = 0.5 if build_folder().name == "release" else 1.5

# Logs in `sessions` sessions to the endpoint in clear, with the token that comes first on its standard input, as a
# graphical client when the fifth argument is "gui" and as a command line otherwise, each subscribed to
# "system_subscription". Says that all have logged in. Then, when the sixth argument is "ask", each session asks again
# and again to be logged in, and counts its answers; when it is "anew", so many threads do the same, each try on a new
# connection; otherwise the sessions are idle. Answers each byte on its standard input with the count of answers so
# far, until it closes.
_SESSIONS = """
import socket, struct, sys, threading
line, host, port, sessions = socket.socket(fileno=0), sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
kind, asks, anew = sys.argv[4], sys.argv[5] != "idle", sys.argv[5] == "anew"
token = line.recv(1024).decode().strip()
""" + WEBSOCKET_FRAMES + """def answer(sock):
    while b'"id"' not in (text := reply(sock)):
        pass
    return text
login = ('{"command":"connection","id":1,"data":{"ipc_token":"%s","type":"%s"}}' % (token, kind)).encode()
def open_session():
    sock = socket.create_connection((host, port))
    sock.sendall(b"GET / HTTP/1.1\\r\\nHost: localhost\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n")
    head = b""
    while not head.endswith(b"\\r\\n\\r\\n"):
        head += exactly(sock, 1)
    sock.sendall(frame(login))
    if not asks:
        assert b'"connected":true' in answer(sock)
        sock.sendall(frame(b'{"command":"subscription","id":2,"data":{"subscriptions":["system_subscription"]}}'))
        answer(sock)
    return sock
answered = []
def ask(sock):
    answer(sock)
    while True:
        sock.sendall(frame(login))
        answer(sock)
        answered.append(1)
def ask_anew():
    while True:
        with open_session() as sock:
            answer(sock)
        answered.append(1)
held = [] if anew else [open_session() for _ in range(sessions)]
for sock in held if asks else []:
    threading.Thread(target=ask, args=(sock,), daemon=True).start()
for _ in range(sessions) if anew else []:
    threading.Thread(target=ask_anew, daemon=True).start()
line.sendall(b"!")
while line.recv(1):
    line.sendall(b"%d\\n" % len(answered))
"""


def listen_drops():
    """The connects that the kernel has dropped since the sandbox's network began, its queue being full."""
    lines = Path("/proc/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenDrops"])
    raise AssertionError("no TcpExt in /proc/net/netstat")


def sessions(sandbox, user, count, kind="cli", asks="idle"):
    """A process of `user` that holds `count` sessions of the endpoint, idle, or asking to be logged in again and again
    ("ask"), or that has so many clients ask on a new connection each time ("anew"), until the returned socket is
    closed."""
    ours, theirs = socket.socketpair()
    argv = [sys.executable, "-ISc", _SESSIONS, *map(str, ENDPOINT), str(count), kind, asks]
    with theirs:
        sandbox.start(argv, user=user, stdin=theirs)
    ours.sendall((sandbox.workspace / "ipc" / "ipc.token").read_bytes())
    if not ours.recv(1):
        raise ConnectionError(f"{user} could not log in {count} times")
    return ours


def cpu_seconds(agent):
    fields = Path(f"/proc/{agent.pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def login_time(sandbox):
    start = time.monotonic()
    IpcClient(sandbox).log_in()
    return time.monotonic() - start


def cost_of_refusals(agent, storm, seconds=3):
    """The agent's processor time for each refusal of the storm, the refusals a second, and the cores that the agent
    used, over a few seconds."""
    start, cpu = Sandbox.answered(storm), cpu_seconds(agent)
    time.sleep(seconds)
    refusals, used = Sandbox.answered(storm) - start, cpu_seconds(agent) - cpu
    return used / max(1, refusals), refusals / seconds, used / seconds


def test_one_users_refusals_cost_nothing_for_other_users_idle_sessions(sandbox):
    sandbox.write_settings(encrypted_ipc=False)
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    # Its own descriptors, and a few for each session of the crowd it holds up to the end.
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    alice = sandbox.add_user("alice")
    window = sessions(sandbox, alice, 1, kind="gui")
    # Each refusal announces itself to alice's graphical client, and to nobody else.
    storm = sessions(sandbox, alice, 63, kind="gui", asks="ask")
    time.sleep(1)
    alone, rate, _ = cost_of_refusals(agent, storm)

    crowd = [sessions(sandbox, sandbox.add_user(f"idle{n}"), 60) for n in range(10)]
    time.sleep(1)
    amid, rate_amid, cores = cost_of_refusals(agent, storm)
    logins = [login_time(sandbox) for _ in range(10)]
    print(f"\n{rate:.0f} and {rate_amid:.0f} refusals a second: {alone * 1e6:.0f} us each alone, "
          f"{amid * 1e6:.0f} us beside 600 idle sessions, {cores:.2f} cores; logins {max(logins):.3f} s at most")
    for held in [window, storm, *crowd]:
        held.close()
    # Every refusal woke every idle session, which read again: some 20 times the cost of the refusal itself.
    assert amid < 3 * alone, (amid, alone)
    assert max(logins) < LOGIN_AMID_A_FLOOD, logins
    # The storm's tries came as fast as the agent answered them, some 5,000 a second on 8 cores.
    if build_folder().name == "release":
        assert cores < 1


def test_a_users_graphical_clients_that_try_again_on_new_connections_are_refused_as_seldom(sandbox):
    sandbox.write_settings(encrypted_ipc=False)
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    alice = sandbox.add_user("alice")
    window = sessions(sandbox, alice, 1, kind="gui")
    storm = sessions(sandbox, alice, 8, kind="gui", asks="anew")
    time.sleep(1)
    _, rate, cores = cost_of_refusals(agent, storm)
    logins = [login_time(sandbox) for _ in range(10)]
    print(f"\n{rate:.0f} refusals a second, {cores:.2f} cores; another user's logins {max(logins):.3f} s at most")
    for held in [window, storm]:
        held.close()
    # One user's tries come 10 ms apart, however many connections they come on: one client alone made 336 a second.
    assert 20 < rate < 110
    assert max(logins) < LOGIN_AMID_A_FLOOD, logins
    if build_folder().name == "release":
        assert cores < 1


def test_five_users_floods_of_tls_hellos_drop_no_other_users_connect(sandbox):
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    IpcClient(sandbox).log_in().close()
    # Each within its user's quota; each hello costs the agent a handshake's crypto.
    floods = [sandbox.hellos(sandbox.add_user(f"flood{n}"), *ENDPOINT, per_second=1000, in_flight=60) for n in range(5)]
    time.sleep(1)
    hellos = lambda: len(agent.log_lines("Unable to establish TLS with"))  # noqa: E731
    drops, before, start = listen_drops(), hellos(), time.monotonic()
    connects, logins = [], []
    for _ in range(15):
        begun = time.monotonic()
        sock = socket.create_connection(ENDPOINT)
        connects.append(time.monotonic() - begun)
        begun = time.monotonic()
        IpcClient(sandbox, sock=sock).log_in().close()
        logins.append(time.monotonic() - begun)
        time.sleep(0.2)
    rate, dropped = (hellos() - before) / (time.monotonic() - start), listen_drops() - drops
    for flood in floods:
        flood.close()
    print(f"\n{rate:.0f} hellos a second, {dropped} connects dropped; connects {max(connects):.3f} s at most, logins "
          f"{statistics.median(logins):.3f} s median, {max(logins):.3f} s at most")
    assert rate > 50
    # A dropped connect is sent again after a second. Handshakes that waited for nobody's turn filled the kernel's
    # queue of connects and dropped thousands. Under the sanitizers, the agent strand that each accept waits for is
    # still too slow for the queue.
    if build_folder().name == "release":
        assert dropped == 0
        assert max(connects) < 0.5, connects
    assert max(logins) < LOGIN_AMID_A_FLOOD, logins


# Connects to the endpoint and resets each connection as soon as it is made, again and again, until its standard input
# closes. Answers each byte on its standard input with the count of connections made so far.
_RESETS = """
import socket, struct, sys, threading
line, address = socket.socket(fileno=0), (sys.argv[1], int(sys.argv[2]))
reset, made, going = struct.pack("ii", 1, 0), [0], [True]
def churn():
    while going[0]:
        with socket.socket() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
            sock.connect(address)
        made[0] += 1
threading.Thread(target=churn, daemon=True).start()
line.sendall(b"!")
while line.recv(1):
    line.sendall(b"%d\\n" % made[0])
going[0] = False
"""


def resets(sandbox, user):
    """A process of `user` that connects and resets at once, again and again, until the returned socket is closed."""
    ours, theirs = socket.socketpair()
    with theirs:
        sandbox.start([sys.executable, "-ISc", _RESETS, *map(str, ENDPOINT)], user=user, stdin=theirs)
    if not ours.recv(1):
        raise ConnectionError(f"{user} could not begin its resets")
    return ours


def test_one_users_connects_that_reset_at_once_cost_little_and_hold_up_no_other_users_login(sandbox):
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    IpcClient(sandbox).log_in().close()
    mallory = sandbox.add_user("mallory")
    churns = [resets(sandbox, mallory) for _ in range(8)]
    made = lambda: sum(map(Sandbox.answered, churns))  # noqa: E731
    time.sleep(1)
    drops, before, cpu, start = listen_drops(), made(), cpu_seconds(agent), time.monotonic()
    logins = [login_time(sandbox) for _ in range(15) if not time.sleep(0.2)]
    count, used, dropped = made() - before, cpu_seconds(agent) - cpu, listen_drops() - drops
    rate = count / (time.monotonic() - start)
    for churn in churns:
        churn.close()
    cost = used / max(1, count)
    print(f"\n{rate:.0f} resets a second, {cost * 1e6:.0f} us each, {dropped} connects dropped; logins "
          f"{statistics.median(logins):.3f} s median, {max(logins):.3f} s at most")
    # Each was looked up, and went to the one thread that waits for the kernel's answers, which had none to give: some
    # 400 us of the agent's time each, and the kernel's queue of connects filled behind them. Eight processes that do
    # nothing else can still outrun one that accepts, so the queue is full at moments whatever it costs.
    assert rate > 500
    assert cost < (100e-6 if build_folder().name == "release" else 250e-6), (cost, rate)
    assert max(logins) < LOGIN_AMID_A_FLOOD, logins

# Forks `count` children that wait to be killed; says so once they are all there, and kills them once its standard input
# closes.
_IDLE = """
import os, signal, socket, sys
line, count = socket.socket(fileno=0), int(sys.argv[1])
children = []
for _ in range(count):
    child = os.fork()
    while child == 0:
        signal.pause()
    children.append(child)
line.sendall(b"!")
line.recv(1)
for child in children:
    os.kill(child, signal.SIGKILL)
"""


@pytest.mark.time_limit(240)
def test_another_users_idle_processes_cost_a_login_nothing(sandbox):
    agent = sandbox.start_agent().wait_until_listening()
    bob = sandbox.add_user("bob")

    def logins():
        times = []
        for _ in range(10):
            sock = sandbox.connect_as(bob, *ENDPOINT)
            start = time.monotonic()
            IpcClient(sandbox, sock=sock).log_in().close()
            times.append(time.monotonic() - start)
        return times

    quiet = logins()
    ours, theirs = socket.socketpair()
    with theirs:
        sandbox.start([sys.executable, "-ISc", _IDLE, "12000"], user=sandbox.add_user("mallory"), stdin=theirs)
    assert ours.recv(1) == b"!"
    crowded = logins()
    ours.close()
    print(f"\nlogins {statistics.median(quiet):.3f} s median alone, {statistics.median(crowded):.3f} s beside 12,000 "
          f"processes of another user, {max(crowded):.3f} s at most")
    # Each of those processes was read to learn whose it was, at some 28 us each: 0.35 s more. Listing them costs some
    # 5 us each still.
    assert statistics.median(crowded) < statistics.median(quiet) + 0.2, (quiet, crowded)
    assert len(agent.log_lines("USER=bob")) == 20
