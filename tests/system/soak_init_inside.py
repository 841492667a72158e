"""On the booted machine, as root: the README's Installing section, and a look at what it did.

The commands are those of the README, taken from it as they stand. Between them, what a user
would see is checked: the service runs, a client logs in, the log has the lines that the README
shows, a network's service comes and goes through the init, and the service stops and restarts.
"""

import contextlib
import json
import os
import re
import signal
import subprocess
import time
from pathlib import Path

from standins.checks import wait_for
from standins.ipc_client import IpcClient
from standins.manager import Manager
from standins.programs import IPC_PORT
from standins.sockets import is_listening
from standins.world import network_records

README = Path("README.md")
NETWORK = "corp.example"
AGENT_SERVICE = "zolvane-agent"
NETWORK_SERVICE = f"zolvane-network-{NETWORK}"
BOOT_LIMIT = 120
# A restart of a network's daemon waits 5 s; the init may be a little early about it.
RESTART_PAUSE = 4.5


def run(init):
    steps = installing_steps()
    machine = {"systemd": Systemd, "openrc": OpenRc}[init](steps)
    machine.wait_until_booted()
    prefix = default_prefix()
    daemon = re.search(r"Put the overlay daemon at `([^`]+)`", README.read_text())[1]
    assert Path(daemon.replace("<prefix>", str(prefix))) == prefix / "bin/zolvane-agent-gateway", daemon
    installation = Installation(prefix)

    say("The build and the installation")
    shell(steps["build"])
    installation.put_daemon()

    say(f"Starting the agent under {init}")
    shell(machine.start_block)
    installation.log_in()
    installation.check_log()
    machine.check_journal(AGENT_SERVICE)

    say("Stopping, starting and restarting it")
    machine.control(AGENT_SERVICE, "stop")
    wait_for(lambda: not (is_listening(IPC_PORT) or machine.is_running(AGENT_SERVICE)), "its end")
    machine.control(AGENT_SERVICE, "start")
    installation.log_in()
    token = installation.token()
    machine.control(AGENT_SERVICE, "restart")
    wait_for(lambda: installation.token() != token, "the new token of the restarted agent")
    installation.log_in()

    say("A network that a tenant needs: its service is written and started")
    installation.publish_network()
    installation.add_tenant()
    machine.control(AGENT_SERVICE, "restart")
    installation.wait_for_network(machine)

    say("Its daemon crashes, and the init starts it again 5 s later")
    first, crashed_at = installation.crash_daemon()
    again = wait_for(lambda: installation.daemon_starts()[first:], "its restart", timeout=20)
    pause = float(again[0].split()[1]) - crashed_at
    print(f"    Restarted after {pause:.1f} s")
    assert pause >= RESTART_PAUSE, f"The daemon came back after {pause:.1f} s"
    installation.wait_for_network(machine)

    say("Its last tenant goes, and so does the network's service")
    installation.check_daemon()
    installation.remove_tenant()
    wait_for(lambda: machine.is_gone(NETWORK_SERVICE), "the removal of the network's service")
    machine.check_nothing_failed()

    say("The network again, with a daemon that fails when it is stopped, then the removal")
    installation.add_tenant()
    machine.control(AGENT_SERVICE, "restart")
    installation.wait_for_network(machine)
    installation.make_daemon_fail_when_stopped()
    installation.check_daemon()
    shell(machine.removal_block)
    for service in (AGENT_SERVICE, NETWORK_SERVICE):
        assert machine.is_gone(service), f"{service} is still known to {init}"
    machine.check_nothing_failed()
    assert not prefix.exists(), f"{prefix} is still there"
    assert not processes_from(prefix), f"Still running: {processes_from(prefix)}"
    say("Done")
    return 0


def installing_steps():
    """The code blocks of the README's Installing section: "build", then two of each init's part."""
    section = re.search(r"^## Installing\n(.*?)^## ", README.read_text(), re.S | re.M)[1]
    parts = re.split(r"^### (.*)\n", "### build\n" + section, flags=re.M)[1:]
    steps = {}
    for title, text in zip(parts[::2], parts[1::2]):
        steps[title] = re.findall(r"^```\n(.*?)^```\n", text, re.S | re.M)
    steps["build"] = steps["build"][0]
    return steps


def default_prefix():
    """The folder that the README's paths are written for, where `<prefix>` stands in its text."""
    return Path(re.search(r"^`<prefix>` is [^:]*: (/\S+) by default", README.read_text(), re.M)[1])


def say(text):
    print(f"==> {text}", flush=True)


def shell(block):
    """Runs a block of the README as a user would type it, stopping at the first failure."""
    subprocess.run(["bash", "-euxo", "pipefail", "-c", block], check=True)


def command(*argv):
    return subprocess.run(argv, capture_output=True, text=True)


def processes_from(folder):
    """The command lines that name `folder`."""
    lines = []
    for entry in Path("/proc").iterdir():
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if entry.name.isdigit() and int(entry.name) != os.getpid() and str(folder) in line:
            lines.append(line)
    return lines


class Installation:
    """The installed workspace, a client of it, and a tenant that needs a network."""

    def __init__(self, prefix):
        self.workspace = prefix
        self.network_folder = prefix / "networks" / NETWORK
        self.tenant_file = prefix / "config/alice.conf"
        self.user = Manager(NETWORK).add_user("alice")

    def put_daemon(self):
        """A stand-in that speaks the control port, started as the real daemon would be."""
        daemon = self.workspace / "bin/zolvane-agent-gateway"
        run = f'exec env PYTHONPATH={Path.cwd()} /usr/bin/python3 -B -m standins.daemon "$@"'
        daemon.write_text(f"#!/bin/sh\n{run}\n")
        daemon.chmod(0o755)

    def saved_settings(self):
        return json.loads((self.workspace / "settings.json").read_text())

    def token(self):
        path = self.workspace / "ipc/ipc.token"
        return path.read_text() if path.exists() else None

    @contextlib.contextmanager
    def client(self):
        """A command-line client, logged in."""
        wait_for(lambda: is_listening(IPC_PORT) and self.token(), "the agent's endpoint")
        client = IpcClient(self).log_in()
        try:
            yield client
        finally:
            client.close()

    def log_in(self):
        with self.client() as client:
            print(f"    Logged in to version {client.call('get_version')}")

    def check_log(self):
        """The lines look like the README's, and the file is where it says."""
        shown = re.search(r"^### The log\n.*?^```\n(.*?)\n^```", README.read_text(), re.S | re.M)[1]
        files = [path for path in (self.workspace / "log").iterdir() if path.is_file()]
        assert files, "No log file"
        lines = "\n".join(path.read_text() for path in files).splitlines()
        like = [line for line in lines if _shape(line) == _shape(shown)]
        assert like, f"No line like {shown!r} in {files}"
        print(f"    {files[0].name}: {lines[0]}")

    def publish_network(self):
        """A resolver on this machine that has the network's records."""
        records = [f"--txt-record={NETWORK},{record}" for record in network_records(NETWORK)]
        options = ["--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces"]
        subprocess.run(["dnsmasq", *options, *records], check=True)
        Path("/etc/resolv.conf").write_text("nameserver 127.0.0.1\n")

    def add_tenant(self):
        """A tenant that needs the network, and never connects by itself."""
        document = {
            **self.user.tenant_document(),
            "enabled": False,
            "connection_mode": "manual_control_only",
        }
        self.tenant_file.write_text(json.dumps(document))

    def remove_tenant(self):
        with self.client() as client:
            names = [tenant["tenant_name"] for tenant in client.call("get_tenants")["tenants"]]
            assert len(names) == 1, names
            reply = client.call("remove_tenant", {"tenant_type": "user", "tenant_name": names[0]})
            assert reply == {"removed": True}, reply

    def wait_for_network(self, machine):
        """The service exists and runs, and the agent has logged in to the daemon's control port."""
        wait_for(lambda: machine.is_running(NETWORK_SERVICE), "the network's service", timeout=60)
        with self.client() as client:

            def working():
                networks = client.call("get_networks_status")["networks"]
                return [network for network in networks if network["network_status"] == "working"]

            print(f"    {wait_for(working, 'a working network', timeout=60)}")
        self.check_daemon()

    def check_daemon(self):
        """Nothing that the agent sent broke the control port's protocol."""
        path = self.network_folder / "data/faults"
        assert not path.exists(), f"The daemon found faults: {path.read_text()}"

    def daemon_starts(self):
        path = self.network_folder / "data/starts"
        return path.read_text().splitlines() if path.exists() else []

    def crash_daemon(self):
        """Kills the daemon's process; returns the number of starts so far and the time."""
        starts = self.daemon_starts()
        os.kill(int(starts[-1].split()[0]), signal.SIGKILL)
        return len(starts), time.time()

    def make_daemon_fail_when_stopped(self):
        (self.network_folder / "data/fail-when-stopped").touch()


def _shape(line):
    """A log line without its host name, its time and date."""
    line = re.sub(r"^\[[^]]*\]", "[host]", line)
    return re.sub(r"\d\d:\d\d:\d\d \d{4}-\d\d-\d\d", "time", line)


class Systemd:
    def __init__(self, steps):
        self.start_block, self.removal_block = steps["With systemd"]

    def wait_until_booted(self):
        wait_for(lambda: Path("/run/systemd/private").exists(), "systemd", timeout=BOOT_LIMIT)
        self._check_state(command("systemctl", "is-system-running", "--wait").stdout.strip())

    def control(self, service, action):
        subprocess.run(["systemctl", action, f"{service}.service"], check=True)

    def is_running(self, service):
        return command("systemctl", "is-active", "--quiet", f"{service}.service").returncode == 0

    def check_journal(self, service):
        """What the service's processes printed: the agent prints a line before its log opens."""
        journal = ["journalctl", "--no-pager", "--output=cat", f"_SYSTEMD_UNIT={service}.service"]
        shown = command(*journal).stdout
        assert shown.splitlines() == ["Initializing logger"], shown

    def is_gone(self, service):
        unit = f"{service}.service"
        shown = command("systemctl", "show", "--property=LoadState,ActiveState", unit).stdout
        files = command("systemctl", "list-unit-files", "--no-legend", unit).stdout
        unknown = shown.split() == ["LoadState=not-found", "ActiveState=inactive"]
        return unknown and not files.strip()

    def check_nothing_failed(self):
        self._check_state(command("systemctl", "is-system-running").stdout.strip())

    def _check_state(self, state):
        failed = command("systemctl", "--failed").stdout
        assert state == "running", f"The machine is {state}: {failed}"


class OpenRc:
    def __init__(self, steps):
        self.start_block, self.removal_block = steps["With OpenRC"]

    def wait_until_booted(self):
        runlevel = ["rc-status", "--runlevel"]
        wait_for(lambda: command(*runlevel).stdout.strip() == "default", "OpenRC", BOOT_LIMIT)
        wait_for(lambda: not self._services_in("starting"), "the services of the boot", BOOT_LIMIT)

    def control(self, service, action):
        subprocess.run(["rc-service", service, action], check=True)

    def is_running(self, service):
        return command("rc-service", service, "status").returncode == 0

    def check_journal(self, _service):
        """OpenRC keeps no journal."""

    def is_gone(self, service):
        in_runlevels = service in command("rc-update", "show").stdout
        return not Path("/etc/init.d", service).exists() and not in_runlevels

    def check_nothing_failed(self):
        assert not self._services_in("crashed"), command("rc-status", "--all").stdout
        assert not self._services_in("failed"), command("rc-status", "--all").stdout

    def _services_in(self, state):
        folder = Path("/run/openrc", state)
        return list(folder.iterdir()) if folder.is_dir() else []
