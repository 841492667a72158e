"""The reverse tunnel: one TLS data channel beside socat, and many channels at once."""

import socket
import time

from standins.checks import PATIENCE, in_background
from standins.sockets import Listener, pump
from standins.tunnel_server import FORWARD_TCP, Authority, TunnelServer, tls, word
from standins.tunnel_streams import TcpStream, TlsStream
from tests.drivers.tunnel_driver import TunnelDriver, portal

from .report import compare, p95_delay

BLOCK = bytes(256 << 10)
BLOCKS = 2048
CHANNELS = 1000

ROWS = {
    "in": "to the service, MiB/s",
    "out": "from the service, MiB/s",
    "answer": "agent strand's answer meanwhile, p95 ms",
}


def run(sandbox):
    ends = Ends(sandbox)
    subjects = {
        "tunnel": lambda: {**throughput(ends.through_tunnel), "answer": answer_under_load(ends)},
        "socat": lambda: throughput(ends.through_socat),
    }
    compare(ROWS, subjects)
    many_channels(ends)


class Ends:
    """A TLS server and a local service, with either the tunnel client or socat between them."""

    def __init__(self, sandbox):
        self._sandbox = sandbox
        self._authority = Authority(sandbox.workspace / "authority")
        self._context = self._authority.context("localhost")
        self._local = socket.create_server(("127.0.0.1", 0))
        self._local_port = self._local.getsockname()[1]
        self.server = TunnelServer(tls(self._context))
        self.driver = TunnelDriver(sandbox, "bench/tunnel_bench_driver", SSL_CERT_FILE=self._authority.file)
        self.driver.publish(portal(self.server, "bulk", self._local_port))

    def through_tunnel(self):
        return self.server.open_channel("bulk"), TcpStream(self._local.accept()[0])

    def through_socat(self):
        with socket.create_server(("127.0.0.1", 0)) as listener:
            options = f"cafile={self._authority.file},commonname=localhost,nodelay"
            far = f"OPENSSL:127.0.0.1:{listener.getsockname()[1]},{options}"
            self._sandbox.start(["socat", far, f"TCP:127.0.0.1:{self._local_port}"])
            connection, _ = listener.accept()
        # As the tunnel server sets up its own connections.
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection.settimeout(PATIENCE)
        return TlsStream(TcpStream(connection), self._context), TcpStream(self._local.accept()[0])


def carry(source, sink):
    """Returns MiB/s."""
    with source, sink:
        start = time.monotonic()
        in_background(lambda: [source.send(BLOCK) for _ in range(BLOCKS)])
        missing = BLOCKS * len(BLOCK)
        while missing:
            data = sink.receive()
            assert data, f"The stream ended {missing} bytes early"
            missing -= len(data)
        return BLOCKS * len(BLOCK) / (1 << 20) / (time.monotonic() - start)


def throughput(connect):
    return {"in": round(carry(*connect())), "out": round(carry(*reversed(connect())))}


def answer_under_load(ends):
    return p95_delay(lambda: ends.driver.order("nothing"), lambda: carry(*ends.through_tunnel()))


def many_channels(ends):
    echo = Listener(("127.0.0.1", 0), lambda connection: pump(connection, connection))
    ends.driver.publish(portal(ends.server, "echo", echo.port))
    start = time.monotonic()
    channels = ends.server.open_channels("echo", CHANNELS)
    for number, channel in enumerate(channels):
        channel.send(word(FORWARD_TCP) + word(number))
    echoed = sum(channel.read(4) == word(number) for number, channel in enumerate(channels))
    seconds = time.monotonic() - start
    print(f"  {echoed} of {CHANNELS} open data channels echo, {seconds:.1f} s after they were asked for")
    assert echoed == CHANNELS
