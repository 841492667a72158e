"""Everything around the agent, put together: networks with their DNS records, daemons, managers
and services, and the tenant files that lead to them.
"""

import json
import subprocess
import threading
from pathlib import Path

from .checks import require, wait_for
from .daemon import Daemon
from .manager import Manager
from .services import RemoteService, echo, web_server
from .sockets import Listener

CONTACT = "agent@zolvane.example"


def network_records(identifier):
    """The TXT records of a network with one directory server."""
    return [
        f"DirServer orport=9001 v3ident={'A' * 40} 192.0.2.1:9030 {'B' * 40}",
        f"ZolvaneCNCertificate {identifier}",
    ]


class Network:
    """One overlay network, and the daemon that the agent runs for it on this machine."""

    def __init__(self, sandbox, identifier):
        self.identifier = identifier
        self.folder = sandbox.workspace / "networks" / identifier
        self.rc_file = self.folder / "zolvane.rc"
        self.service_name = f"zolvane-network-{identifier}"
        self.records = network_records(identifier)
        self._sandbox = sandbox
        self._hosts = {}
        self.daemon = Daemon(self.folder, self._hosts)

    def host(self, host):
        """Makes `host` reachable: anything with `onion`, `port`, `online` and `serve`."""
        self._hosts[host.onion] = host
        return host

    def add_manager(self, prefix="corp"):
        return self.host(Manager(self.identifier, prefix))

    def add_web_service(self, *names, port=80, page=None):
        """A web server whose page is "Hello from <first name>" unless `page` is given."""
        serve = web_server(page or f"Hello from {names[0]}")
        return self.host(RemoteService(list(names), port, "HTTP", serve))

    def add_echo_service(self, *names, port=7):
        return self.host(RemoteService(list(names), port, "TCP", echo))

    def rc_text(self):
        """The rc file for `records`, without a proxy."""
        options = {"ContactInfo": CONTACT, **self.daemon.required_options()}
        lines = [*(f"{name} {value}" for name, value in options.items()), *sorted(self.records)]
        return "\n".join(lines) + "\n"

    def install(self, start=True):
        """Leaves the network as an earlier run of the agent would have, with its service."""
        self.folder.mkdir(parents=True, exist_ok=True)
        (self.folder / "secrets").mkdir(mode=0o700, exist_ok=True)
        self.rc_file.write_text(self.rc_text())
        argv = [_daemon_path(self._sandbox), "-f", self.rc_file]
        self._sandbox.services.install(self.service_name, argv)
        if start:
            starts = self.daemon.starts
            self._sandbox.services.start(self.service_name)
            wait_for(lambda: self.daemon.starts > starts, "the start of the daemon")

    def kill_daemon(self):
        """Kills the daemon's process; the service manager brings it back on new ports."""
        self._sandbox.services.kill(self.service_name)


class World:
    """Starts with one network, "corp.example", and a manager on it that has no tenants yet."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self._networks = {}
        self._lock = threading.Lock()
        sandbox.commands.install(_daemon_path(sandbox), self._run_daemon)
        self.network = self.add_network("corp.example")
        self.daemon = self.network.daemon
        self.manager = self.network.add_manager()

    def add_network(self, identifier):
        """Publishes a network's DNS records. Nothing is in the workspace until `install`."""
        network = self._network(identifier)
        self.sandbox.dns.set_txt(identifier, network.records)
        return network

    def tenant_file(self, name):
        return self.sandbox.workspace / "config" / f"{name}.conf"

    def saved_tenant(self, name):
        """The document that the tenant's file holds now."""
        return json.loads(self.tenant_file(name).read_text())

    def write_tenant(self, account, name=None, **changes):
        """Writes the tenant file of a user or a published service, which connects at start.

        `changes` replace keys of the document; None leaves a key out.
        """
        document = {**account.tenant_document(), **changes}
        path = self.tenant_file(name or account.name)
        path.parent.mkdir(exist_ok=True)
        kept = {key: value for key, value in document.items() if value is not None}
        path.write_text(json.dumps(kept))
        return path

    def add_user_tenant(self, name="alice", services=(), manager=None, **changes):
        """A user of the manager, with a tenant file of the same name."""
        user = (manager or self.manager).add_user(name, services)
        self.write_tenant(user, **changes)
        return user

    def add_service_tenant(self, name="intranet", users=(), manager=None, **changes):
        """A local web server that says "Hello from <name>", and a tenant file to publish it."""
        server = Listener(("127.0.0.1", 0), web_server(f"Hello from {name}"))
        manager = manager or self.manager
        service = manager.add_published_service(name, port=server.port, users=users)
        self.write_tenant(service, **changes)
        return service

    def fetch(self, url, seconds=2):
        """The page that curl gets from `url`, or None."""
        argv = ["curl", "--silent", "--fail", "--max-time", str(seconds), url]
        result = subprocess.run(argv, capture_output=True, text=True)
        return result.stdout if result.returncode == 0 else None

    def wait_for_page(self, url, **timeout):
        return wait_for(lambda: self.fetch(url), f"a page from {url}", **timeout)

    def _network(self, identifier):
        with self._lock:
            if identifier not in self._networks:
                self._networks[identifier] = Network(self.sandbox, identifier)
            return self._networks[identifier]

    def _run_daemon(self, arguments, link):
        require(len(arguments) == 2 and arguments[0] == "-f", f"the daemon was given {arguments}")
        rc_file = Path(arguments[1])
        network = self._network(rc_file.parent.name)
        require(rc_file == network.rc_file, f"the daemon's rc file is {rc_file}")
        network.daemon.run_as_process(link)


def _daemon_path(sandbox):
    return sandbox.workspace / "bin/zolvane-agent-gateway"
