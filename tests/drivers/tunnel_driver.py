"""Starts tunnel_driver.cpp in a sandbox and gives it its orders. It ends with this object."""

import json
import resource
import socket

from standins.checks import PATIENCE


class TunnelDriver:
    def __init__(self, sandbox, path="tests/tunnel_driver", **environment):
        # A data channel takes two descriptors at either end.
        _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))

        self._orders, theirs = socket.socketpair()
        self._orders.settimeout(PATIENCE)
        self._answers = self._orders.makefile()
        environment = {name: str(value) for name, value in environment.items()}
        with theirs:
            self.program = sandbox.start_built(path, stdin=theirs, env=environment)

    def order(self, *order):
        """Returns "ok" or the text of the failure. An unknown order does nothing, on the agent strand."""
        self._orders.sendall(json.dumps(order).encode() + b"\n")
        return self._answers.readline().strip()

    def run(self, server, local_address, kind="tcp", host="127.0.0.1", **options):
        """Runs a client of any configuration, in place of the last, with the one service "web"."""
        server.add_service("web", "secret")
        service = {"name": "web", "token": "secret", "local_address": local_address}
        self.order("run", {"kind": kind, "server_address": f"{host}:{server.port}", **service, **options})

    def publish(self, *portals):
        """As when managers accept these services, all at the same moment."""
        self.order("publish", portals)


def portal(server, uuid, port, manager="acme.onion", **changes):
    """An acceptance that names `server`, which is told of the service."""
    server.add_service(uuid, f"token of {uuid}")
    where = {"server_host": "localhost", "server_port": server.port, "ip": "127.0.0.1", "port": port}
    return {"manager": manager, "uuid": uuid, "token": f"token of {uuid}", **where, **changes}
