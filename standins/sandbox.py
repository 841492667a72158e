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

    # Together under 20,000, the most descriptors that a process may have here.
    def flood(self, agent, user, host, port, meanwhile, count=5000, descriptors=14900, peaks=None):
        """Has a process of `user` that holds `descriptors` open `count` idle connections, as fast as it
        can, and runs `meanwhile()` amid them. Returns what it returned and the most descriptors that
        `agent` held while they were opened and for a second after; then closes them. A dict given as
        `peaks` receives the most "descriptors" and "threads"."""
        most, done = [0], threading.Event()
        peaks = {} if peaks is None else peaks
        peaks.update(descriptors=0, threads=0)

        def watch():
            while not done.wait(0.005):
                most[0] = max(most[0], agent.descriptors())
                peaks.update(descriptors=most[0], threads=max(peaks["threads"], agent.threads()))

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
    status = subprocess.call(argv)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
