"""A small machine for the agent: a workspace, a service manager, DNS and OS users.

`python3 -m standins.sandbox COMMAND...` runs any command in the bare namespaces.
"""

import grp
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from . import checks, isolation
from .commands import CommandHost, write_executable
from .dns import Dns
from .programs import Program
from .service_manager import ServiceManager

REPOSITORY = Path(__file__).resolve().parent.parent
AGENT = "bin/zolvane-agent"

# Connects to a host and port, says so, and joins the connection to its standard input.
_PROXY = """
import os, socket, sys, threading
near, far = socket.socket(fileno=0), socket.create_connection((sys.argv[1], sys.argv[2]))
near.sendall(b"!")
def pump(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    finally:
        os._exit(0)
threading.Thread(target=pump, args=(near, far)).start()
pump(far, near)
"""

# Opens connections to a host and port, and holds them until its standard input closes. It hands each over to whoever
# asked, keeping its own copy so that they stay its user's, or says only that they are open. It can hold other
# descriptors too, opened before the connections.
_OPENER = """
import os, resource, socket, sys
line, count, hands_over = socket.socket(fileno=0), int(sys.argv[3]), sys.argv[4] == "hand over"
_, most = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
others = [os.open("/dev/null", os.O_RDONLY) for _ in range(int(sys.argv[5]))]
made = [socket.create_connection((sys.argv[1], sys.argv[2])) for _ in range(count)]
for connection in made if hands_over else []:
    socket.send_fds(line, [b"!"], [connection.fileno()])
if not hands_over:
    line.sendall(b"!")
line.recv(1)
"""

# Greets a TLS server again and again, `in_flight` at once and `per_second` in all, and resets each connection once the
# server has answered its hello: each costs the server a handshake's crypto, and this process hardly any. Says that it
# has begun, and goes on until its standard input closes.
_HELLOS = """
import socket, ssl, struct, sys, threading, time
line, host, port = socket.socket(fileno=0), sys.argv[1], int(sys.argv[2])
per_second, in_flight = float(sys.argv[3]), int(sys.argv[4])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
try:
    context.wrap_bio(incoming, outgoing).do_handshake()
except ssl.SSLWantReadError:
    hello = outgoing.read()
lock, schedule = threading.Lock(), [time.monotonic()]
def greet():
    while True:
        with lock:
            schedule[0] = at = max(schedule[0] + 1 / per_second, time.monotonic())
        time.sleep(max(0, at - time.monotonic()))
        try:
            with socket.create_connection((host, port)) as connection:
                connection.sendall(hello)
                connection.recv(1 << 16)
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
for _ in range(in_flight):
    threading.Thread(target=greet, daemon=True).start()
line.sendall(b"!")
line.recv(1)
"""

# For the programs below, which speak WebSocket by hand: a client's masked text frame, and the payload of the next frame
# that the server sends (unfragmented, as the agent sends them).
WEBSOCKET_FRAMES = """
def frame(payload):
    if len(payload) < 126:
        header = struct.pack("!BB", 0x81, 0x80 | len(payload))
    elif len(payload) < 1 << 16:
        header = struct.pack("!BBH", 0x81, 0x80 | 126, len(payload))
    else:
        header = struct.pack("!BBQ", 0x81, 0x80 | 127, len(payload))
    return header + bytes(4) + payload
def exactly(sock, count):
    data = b""
    while len(data) < count:
        more = sock.recv(count - len(data))
        if not more:
            raise ConnectionError("closed")
        data += more
    return data
def reply(sock):
    length = exactly(sock, 2)[1]
    if length >= 126:
        (length,) = struct.unpack("!H" if length == 126 else "!Q", exactly(sock, 2 if length == 126 else 8))
    return exactly(sock, length)
"""

# Logs in `sessions` times to the IPC endpoint over TLS, with the token that comes first on its standard input, and has
# each session send `request` (a file's text) and read its reply, again and again. Says that all have logged in, then
# answers each byte on its standard input with the count of replies so far, until it closes.
_REQUESTS = """
import socket, ssl, struct, sys, threading
line, host, port, sessions = socket.socket(fileno=0), sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
request = open(sys.argv[4], "rb").read()
token = line.recv(1024).decode().strip()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
""" + WEBSOCKET_FRAMES + """def log_in():
    sock = context.wrap_socket(socket.create_connection((host, port)))
    sock.sendall(b"GET / HTTP/1.1\\r\\nHost: localhost\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n")
    head = b""
    while not head.endswith(b"\\r\\n\\r\\n"):
        head += exactly(sock, 1)
    login = '{"command":"connection","id":1,"data":{"ipc_token":"%s","type":"cli"}}' % token
    sock.sendall(frame(login.encode()))
    assert b'"connected":true' in reply(sock)
    return sock
answered = []
def ask(sock):
    message = frame(request)
    while True:
        sock.sendall(message)
        reply(sock)
        answered.append(1)
for sock in [log_in() for _ in range(sessions)]:
    threading.Thread(target=ask, args=(sock,), daemon=True).start()
line.sendall(b"!")
while line.recv(1):
    line.sendall(b"%d\\n" % len(answered))
"""


def build_folder():
    return REPOSITORY / os.environ.get("ZOLVANE_BUILD_DIR", "build/asan")


class Sandbox:
    """Made once inside `isolation.run_isolated`; leaving its `with` block fails after any fault."""

    def __init__(self, workspace_name="workspace"):
        assert isolation.is_inside(), "A Sandbox exists only inside isolation.run_isolated()"
        self.workspace = isolation.ROOT / workspace_name
        (self.workspace / "bin").mkdir(parents=True)
        self.commands = CommandHost()
        self.services = ServiceManager(self.commands)
        self.dns = Dns()
        self.programs = []
        self._openers = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for program in self.programs:
            program.kill()
        self.check()

    def check(self):
        """Fails if a program has crashed or a stand-in has seen its protocol broken."""
        crashes = [crash for program in self.programs for crash in program.crashes()]
        if faults := crashes + checks.faults:
            raise AssertionError("\n".join(faults))

    def start_agent(self, *arguments, service_mode=False, **options):
        """Starts the agent; outside service mode its log holds the debug records too."""
        mode = [] if service_mode else ["--no-service"]
        return self.start_built(AGENT, *mode, *arguments, **options)

    def start_built(self, path, *arguments, **options):
        """Starts a program of the build folder from the workspace's `bin`, where the agent lies."""
        copy = self.workspace / "bin" / Path(path).name
        if not copy.exists():
            shutil.copy(build_folder() / path, copy)
        return self.start([copy, *arguments], log_folder=self.workspace / "log", **options)

    def start(self, argv, **options):
        """Starts any command; see `Program` for the options, such as `user` and `env`."""
        self.programs.append(Program(argv, **options))
        return self.programs[-1]

    def run(self, *argv, **options):
        """Runs a command to its end and returns its output; a failure status fails."""
        program = Program(argv, stdin=subprocess.DEVNULL, **options)
        status = program.wait()
        assert status == 0, f"{argv} ended with status {status}:\n{program.output()}"
        return program.output()

    def install_command(self, name, script):
        """Puts a shell script first on the PATH."""
        write_executable(isolation.COMMANDS / name, f"#!/bin/sh\n{script}\n")

    def write_settings(self, **settings):
        (self.workspace / "settings.json").write_text(json.dumps(settings, indent=2))

    def saved_settings(self):
        return json.loads((self.workspace / "settings.json").read_text())

    def add_user(self, name, groups=()):
        """Creates an OS user, and those of `groups` that do not exist. Returns the name."""
        for group in set(groups) - {entry.gr_name for entry in grp.getgrall()}:
            self.run("groupadd", group)
        if name not in (entry.pw_name for entry in pwd.getpwall()):
            # The home folder and the login records lie outside the sandbox.
            self.run("useradd", "--no-create-home", "--no-log-init", name)
        self.run("usermod", "--groups", ",".join(groups), name)
        return name

    def connect_as(self, user, host, port):
        """A socket joined to a TCP connection that a process of the OS user `user` has opened."""
        ours, theirs = socket.socketpair()
        with theirs:
            argv = [sys.executable, "-ISc", _PROXY, host, str(port)]
            proxy = Program(argv, user=user, stdin=theirs)
        if not ours.recv(1):
            raise ConnectionError(proxy.output())
        return ours

    def connections_as(self, user, host, port, count):
        """Sockets of `count` TCP connections, all opened by one process of the OS user `user` (a
        name or a user id), which holds them too for as long as the sandbox lasts.
        """
        ours = self._open_as(user, host, port, count, "hand over")
        connections = []
        for _ in range(count):
            message, descriptors, _flags, _address = socket.recv_fds(ours, 1, 1)
            if not message:
                raise ConnectionError(f"{user} could not open {count} connections")
            connections.append(socket.socket(fileno=descriptors[0]))
        self._openers.append(ours)
        return connections

    def crowd(self, user, host, port, count, descriptors=0):
        """`count` idle connections that a process of the OS user `user` holds, with `descriptors`
        more, until the returned socket is closed."""
        ours = self._open_as(user, host, port, count, "hold", descriptors)
        if not ours.recv(1):
            raise ConnectionError(f"{user} could not open {count} connections")
        return ours

    def hellos(self, user, host, port, per_second, in_flight):
        """A process of the OS user `user` that opens TLS handshakes to `host` and `port` and resets
        each once the server has answered its hello, until the returned socket is closed."""
        ours, theirs = socket.socketpair()
        argv = [sys.executable, "-ISc", _HELLOS, host, str(port), str(per_second), str(in_flight)]
        with theirs:
            Program(argv, user=user, stdin=theirs)
        if not ours.recv(1):
            raise ConnectionError(f"{user} could not begin its hellos")
        return ours

    def requests(self, user, host, port, sessions, request):
        """A process of the OS user `user` with `sessions` logged in to the IPC endpoint over TLS, each
        of which sends `request` and reads its reply, again and again, until the returned socket is
        closed. Call `answered(socket)` for the count of replies so far."""
        text = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        with text:
            text.write(request)
        os.chmod(text.name, 0o644)
        ours, theirs = socket.socketpair()
        argv = [sys.executable, "-ISc", _REQUESTS, host, str(port), str(sessions), text.name]
        with theirs:
            Program(argv, user=user, stdin=theirs)
        ours.sendall((self.workspace / "ipc" / "ipc.token").read_bytes())
        begun = ours.recv(1)
        os.unlink(text.name)
        if not begun:
            raise ConnectionError(f"{user} could not log in {sessions} times")
        return ours

    @staticmethod
    def answered(requests):
        requests.sendall(b"?")
        count = b""
        while not count.endswith(b"\n"):
            count += requests.recv(1)
        return int(count)

    # Together under 20,000, the most descriptors that a process may have here.
    def flood(self, agent, user, host, port, meanwhile, count=5000, descriptors=14900, peaks=None):
        """Has a process of `user` that holds `descriptors` open `count` idle connections, as fast as it
        can, and runs `meanwhile()` amid them. Returns what it returned and the most descriptors that
        `agent` held while they were opened and for a second after; then closes them. A dict given as
        `peaks` receives the most "descriptors" and "threads", and as "queued" the longest time in
        seconds for which connects waited in the kernel's queue of the port, unaccepted."""
        most, done = [0], threading.Event()
        peaks = {} if peaks is None else peaks
        peaks.update(descriptors=0, threads=0, queued=0)

        def watch():
            queued_since = None
            while not done.wait(0.005):
                most[0] = max(most[0], agent.descriptors())
                peaks.update(descriptors=most[0], threads=max(peaks["threads"], agent.threads()))
                now = time.monotonic()
                queued_since = (queued_since or now) if waiting_connects(port) else None
                peaks.update(queued=max(peaks["queued"], now - (queued_since or now)))

        watcher = threading.Thread(target=watch)
        watcher.start()
        crowd = []
        opener = threading.Thread(target=lambda: crowd.append(self.crowd(user, host, port, count, descriptors)))
        opener.start()
        try:
            # Its other descriptors take a moment to open before the connections begin.
            time.sleep(0.3)
            result = meanwhile()
            opener.join()
            if not crowd:
                raise ConnectionError(f"{user} could not open {count} connections")
            time.sleep(1)
        finally:
            done.set()
            watcher.join()
            opener.join()
            for held in crowd:
                held.close()
        return result, most[0]

    def _open_as(self, user, host, port, count, mode, descriptors=0):
        ours, theirs = socket.socketpair()
        argv = [sys.executable, "-ISc", _OPENER, host, str(port), str(count), mode, str(descriptors)]
        with theirs:
            Program(argv, user=user, stdin=theirs)
        return ours

    def hosts(self):
        """The names of /etc/hosts, each with its address."""
        lines = (line.partition("#")[0].split() for line in Path("/etc/hosts").open())
        return {name: words[0] for words in lines for name in words[1:]}

    def routes(self, interface="ZolvanePool"):
        """The destinations that are routed into `interface`."""
        table = json.loads(self.run("ip", "-json", "route"))
        return {route["dst"] for route in table if route.get("dev") == interface}


def waiting_connects(port):
    """How many connects wait in the kernel's queue of the IPv4 listener on `port`, unaccepted."""
    with open("/proc/net/tcp") as table:
        next(table)
        # The listeners come first.
        for row in table:
            fields = row.split()
            if fields[3] != "0A":
                break
            if fields[1].endswith(f":{port:04X}"):
                return int(fields[4].partition(":")[2], 16)
    return 0


def main(command):
    if not command:
        sys.exit("Usage: python3 -m standins.sandbox COMMAND [ARGUMENT...]")
    if os.geteuid() != 0:
        again = [sys.executable, "-B", "-m", "standins.sandbox", *command]
        os.execvp("sudo", ["sudo", "--preserve-env", "env", f"PYTHONPATH={REPOSITORY}", *again])
    # Looked up here: the sandbox has a PATH of its own.
    program = shutil.which(command[0]) or sys.exit(f"{command[0]}: no such program")
    return isolation.run_isolated(lambda: _run_command([program, *command[1:]]))


def _run_command(argv):
    # So that a unit test program knows that it may change /etc.
    status = subprocess.call(argv, env={**os.environ, "ZOLVANE_SANDBOXED": "1"})
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
