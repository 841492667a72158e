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

from .report import compare

RELAYLOAD = "bench/relayload"
NAME = "load.corp"
PORT = 7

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
    world.add_user_tenant(services=[world.network.add_echo_service(NAME, port=PORT)])
    world.network.install(start=False)
    compare(ROWS, {"agent": lambda: through_agent(world), "direct SOCKS5": lambda: direct(sandbox)})


def direct(sandbox):
    port = next(_direct_ports)
    start_server(sandbox, "127.0.0.1", port)
    return load(sandbox, "--via", port)


def through_agent(world):
    """With a new agent each time, so that memory which an earlier run took hides nothing, and on a
    new port, so that it meets none of the sockets which that run left behind.
    """
    sandbox = world.sandbox
    world.daemon.start()
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    wait_for(lambda: world.daemon.state.private_keys and NAME in sandbox.hosts(), "the service")
    server = start_server(sandbox, GATEWAY_ADDRESS, world.daemon.network_port)

    figures = load(sandbox, "--pid", agent.pid)
    agent.kill()
    server.kill()
    return figures | {"crowd_kib": figures["rss_open1000_kib"] - figures["rss_idle_kib"]}


def start_server(sandbox, host, port):
    server = sandbox.start_built(RELAYLOAD, "socks", host, str(port))
    server.wait_for(lambda: f"{host}:{port}" in sandbox.run("ss", "--listening", "--tcp", "-n"))
    return server


def load(sandbox, *arguments):
    """Fails unless every byte arrived intact and every one of the open connections echoed."""
    argv = [build_folder() / RELAYLOAD, "run", NAME, *map(str, (PORT, *arguments))]
    return json.loads(sandbox.run(*argv))
