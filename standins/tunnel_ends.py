"""The local end of a reverse tunnel, and checks of what passes between the two ends."""

import os
import socket
from concurrent.futures import ThreadPoolExecutor

from .checks import PATIENCE
from .tunnel_streams import TcpStream


class LocalService:
    def __init__(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.socket = socket.create_server((host, 0), family=family)
        self.socket.settimeout(PATIENCE)
        self.port = self.socket.getsockname()[1]
        self.address = f"{host}:{self.port}"

    def accept(self):
        connection, _ = self.socket.accept()
        connection.settimeout(PATIENCE)
        return TcpStream(connection)


def assert_carries(one, other, size=1000):
    """Sends different bytes both ways at once."""
    with ThreadPoolExecutor(4) as threads:
        sent = os.urandom(size), os.urandom(size)
        threads.map(lambda end, data: end.send(data), (one, other), sent)
        assert tuple(threads.map(lambda end: end.read(size), (other, one))) == sent


def assert_half_closes(first, second):
    first.send(b"last words")
    first.shutdown_write()
    assert second.read_to_end() == b"last words"
    second.send(b"answer")
    second.shutdown_write()
    assert first.read_to_end() == b"answer"
