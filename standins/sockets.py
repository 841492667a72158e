"""The blocking socket work that the stand-ins share: a thread for each connection."""

import contextlib
import os
import socket
import time

from .checks import in_background

_IP_FREEBIND = 15
_RELAY_BYTES = 1 << 16


class Listener:
    """Accepts connections and runs `serve(connection)` for each; closes it afterwards.

    `address` is a host and a port, or the path of a local socket. The host need not exist yet.
    """

    def __init__(self, address, serve):
        self._serve = serve
        self._connections = set()
        self._closed = False
        self._socket = _bound_socket(address)
        self._socket.listen(socket.SOMAXCONN)
        self.address = self._socket.getsockname()
        self._acceptor = in_background(self._accept)

    @property
    def port(self):
        return self.address[1]

    def drop_connections(self):
        for connection in list(self._connections):
            hang_up(connection)

    def close(self):
        self._closed = True
        hang_up(self._socket)
        self._acceptor.join()
        self._socket.close()
        self.drop_connections()

    def _accept(self):
        while True:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                if self._closed:
                    return
                raise
            self._connections.add(connection)
            in_background(self._run, connection)

    def _run(self, connection):
        # A peer may go away at any moment; that is no fault.
        with connection, contextlib.suppress(OSError, EOFError):
            self._serve(connection)
        self._connections.discard(connection)


def _bound_socket(address):
    if isinstance(address, tuple):
        bound = socket.socket(socket.AF_INET6 if ":" in address[0] else socket.AF_INET)
        bound.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        bound.setsockopt(socket.IPPROTO_IP, _IP_FREEBIND, 1)
        bound.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    else:
        bound = socket.socket(socket.AF_UNIX)
    bound.bind(address)
    return bound


def hang_up(connection, how=socket.SHUT_RDWR):
    """Ends a connection and wakes the thread that is blocked on it."""
    with contextlib.suppress(OSError):
        connection.shutdown(how)


def receive_exactly(connection, count):
    data = bytearray()
    while len(data) < count:
        piece = connection.recv(count - len(data))
        if not piece:
            raise EOFError(f"The peer closed after {len(data)} of {count} bytes")
        data += piece
    return bytes(data)


def send(connection, data, byte_by_byte=False):
    if not byte_by_byte:
        connection.sendall(data)
        return
    for byte in data:
        connection.sendall(bytes([byte]))
        # Gives the reader the time to take each byte alone.
        time.sleep(0.0005)


def relay(one, other):
    """Carries bytes both ways, passing each half-close on, until both directions have ended."""
    backwards = in_background(pump, other, one)
    pump(one, other)
    backwards.join()


def pump(source, sink):
    try:
        while data := source.recv(_RELAY_BYTES):
            sink.sendall(data)
        hang_up(sink, socket.SHUT_WR)
    except OSError:
        hang_up(source)
        hang_up(sink)


def is_listening(port):
    """Whether a TCP socket listens on `port`, found without connecting to it."""
    for table in filter(os.path.exists, ("/proc/net/tcp", "/proc/net/tcp6")):
        with open(table) as lines:
            for _, local, _, state, *_ in map(str.split, lines):
                if state == "0A" and local.endswith(f":{port:04X}"):
                    return True
    return False
