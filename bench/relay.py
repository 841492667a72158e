"""The packet relay, beside the same SOCKS5 server reached without a TUN interface

The server is `relayload socks`: the stand-in daemon would be the slowest part of the path.
"""

import itertools
import json

from standins.sandbox import build_folder
from standins.services import new_onion_address

from .report import compare

RELAYLOAD = "bench/relayload"
NAME = "load.corp"

ROWS = {
    "up_gbps": "upload, Gbit/s",
    "down_gbps": "download, Gbit/s",
    "down8_gbps": "download on 8 streams, Gbit/s",
    "rtt_median_us": "round trip, median, us",
    "rtt_p99_us": "round trip, 99th percentile, us",
    "connects_per_s": "connections per second",
    "crowd_kib": "memory for 1,000 open connections, KiB",
}

# Each run has a port of its own, so that it meets none of the sockets that the last one left behind.
_ports = itertools.count(1080)


def run(sandbox):
    compare(ROWS, {"relay": lambda: through_relay(sandbox), "direct SOCKS5": lambda: direct(sandbox)})


def direct(sandbox):
    port = start_server(sandbox)
    return load(sandbox, port, "--via", port)


def through_relay(sandbox):
    """With a new process each time, so that memory which an earlier run took hides nothing."""
    port = start_server(sandbox)
    relay = start_relay(sandbox, port)
    figures = load(sandbox, port, "--pid", relay.pid)
    relay.kill()
    return figures | {"crowd_kib": figures["rss_open1000_kib"] - figures["rss_idle_kib"]}


def start_server(sandbox):
    port = next(_ports)
    sandbox.start_built(RELAYLOAD, "socks", str(port)).wait_until_listening(port)
    return port


def start_relay(sandbox, port):
    """`port` is both the gateway's and the service's."""
    driver = sandbox.start_built("bench/relay_driver")
    driver.send_line(f"port corp.example {port}")
    driver.send_line(f"add 1 {new_onion_address()} corp.example {NAME} {port}")
    driver.send_line("apply")
    for line in ("Virtual interface created", "Port changed", "Applied"):
        driver.wait_for_log(line)
    return driver


def load(sandbox, *arguments):
    """Fails unless every byte arrived intact and every one of the open connections echoed."""
    return json.loads(sandbox.run(build_folder() / RELAYLOAD, "run", NAME, *map(str, arguments)))
