"""The packet relay, beside the same SOCKS5 server reached without a TUN interface

The server is `relayload socks`: the stand-in daemon would be the slowest part of the path.
"""

import json

from standins.sandbox import build_folder
from standins.services import new_onion_address

from .report import compare

RELAYLOAD = "bench/relayload"
SOCKS_PORT = "1080"
NAME, PORT = "load.corp", "80"

ROWS = {
    "up_gbps": "upload, Gbit/s",
    "down_gbps": "download, Gbit/s",
    "down8_gbps": "download on 8 streams, Gbit/s",
    "rtt_median_us": "round trip, median, us",
    "rtt_p99_us": "round trip, 99th percentile, us",
    "connects_per_s": "connections per second",
    "crowd_kib": "memory for 1,000 open connections, KiB",
}


def run(sandbox):
    sandbox.start_built(RELAYLOAD, "socks", SOCKS_PORT).wait_until_listening(int(SOCKS_PORT))
    compare(
        ROWS,
        {
            "relay": lambda: through_relay(sandbox),
            "direct SOCKS5": lambda: load(sandbox, "--via", SOCKS_PORT),
        },
    )


def through_relay(sandbox):
    """With a new process each time, so that memory which an earlier run took hides nothing."""
    relay = start_relay(sandbox)
    figures = load(sandbox, "--pid", str(relay.pid))
    relay.kill()
    return figures | {"crowd_kib": figures["rss_open1000_kib"] - figures["rss_idle_kib"]}


def start_relay(sandbox):
    driver = sandbox.start_built("bench/relay_driver")
    driver.send_line(f"port corp.example {SOCKS_PORT}")
    driver.send_line(f"add 1 {new_onion_address()} corp.example {NAME} {PORT}")
    driver.send_line("apply")
    for line in ("Virtual interface created", "Port changed", "Applied"):
        driver.wait_for_log(line)
    return driver


def load(sandbox, *options):
    """Fails unless every byte arrived intact and every one of the open connections echoed."""
    return json.loads(sandbox.run(build_folder() / RELAYLOAD, "run", NAME, PORT, *options))
