"""The agent's packet relay, beside the same SOCKS5 server reached without a TUN interface

The stand-in daemon leads the agent to its manager, but leaves the gateway's address to `relayload
socks`: it would be the slowest part of the path.
"""

import itertools
import json

from standins.checks import wait_for
from standins.daemon import GATEWAY_ADDRESS
from standins.sandbox import build_folder
from standins.world import World

from .report import ROUNDS, compare

RELAYLOAD = "bench/relayload"
PORT = 7
# One service for each run through the agent.
NAMES = [f"load{number}.corp" for number in range(1, ROUNDS + 1)]

ROWS = {
    "up_gbps": "upload, Gbit/s",
    "down_gbps": "download, Gbit/s",
    "down8_gbps": "download on 8 streams, Gbit/s",
    "rtt_median_us": "round trip, median, us",
    "rtt_p99_us": "round trip, 99th percentile, us",
    "connects_per_s": "connections per second",
    "crowd_kib": "memory for 1,000 open connections, KiB",
}

_direct_ports = itertools.count(1080)


def run(sandbox):
    world = World(sandbox)
    world.daemon.serves_gateway_address = False
    world.add_user_tenant(services=[world.network.add_echo_service(name, port=PORT) for name in NAMES])
    world.network.install(start=False)
    names = iter(NAMES)
    compare(ROWS, {"agent": lambda: through_agent(world, next(names)), "direct SOCKS5": lambda: direct(sandbox)})


def direct(sandbox):
    """On a new port each time, so that it meets none of the sockets which the last run left behind."""
    port = next(_direct_ports)
    start_server(sandbox, "127.0.0.1", port)
    return load(sandbox, NAMES[0], "--via", port)


def through_agent(world, name):
    """With a new agent each time, so that memory which an earlier run took hides nothing, and to a
    service of its own, so that it meets none of the sockets which the earlier runs left behind.
    Thousands of those towards one destination make each connect() search for a free port.
    """
    sandbox = world.sandbox
    world.daemon.start()
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    wait_for(lambda: world.daemon.state.private_keys and set(NAMES) <= sandbox.hosts().keys(), "the services")
    address = sandbox.hosts()[name]
    left = sandbox.run("ss", "--tcp", "--numeric", "--no-header", "state", "time-wait", "dst", f"{address}:{PORT}")
    assert not left, f"{name} at {address} meets {len(left.splitlines())} sockets of earlier runs"
    server = start_server(sandbox, GATEWAY_ADDRESS, world.daemon.network_port)

    figures = load(sandbox, address, "--pid", agent.pid)
    agent.kill()
    server.kill()
    return figures | {"crowd_kib": figures["rss_open1000_kib"] - figures["rss_idle_kib"]}


def start_server(sandbox, host, port):
    server = sandbox.start_built(RELAYLOAD, "socks", host, str(port))
    server.wait_for(lambda: f"{host}:{port}" in sandbox.run("ss", "--listening", "--tcp", "-n"))
    return server


def load(sandbox, host, *arguments):
    """Fails unless every byte arrived intact and every one of the open connections echoed."""
    argv = [build_folder() / RELAYLOAD, "run", host, *map(str, (PORT, *arguments))]
    return json.loads(sandbox.run(*argv))
