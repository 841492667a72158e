"""Both ends of a SOCKS5 CONNECT by domain name, without authentication (RFC 1928)."""

import socket

from .checks import PATIENCE, ProtocolError
from .sockets import receive_exactly

SUCCEEDED = 0
HOST_UNREACHABLE = 4
CONNECTION_REFUSED = 5

_NO_AUTHENTICATION = b"\x05\x00"
_CONNECT_TO_NAME = b"\x05\x01\x00\x03"


def read_request(connection):
    """Answers a client's greeting and returns the host and the port that it asks for."""
    version, method_count = receive_exactly(connection, 2)
    if version != 5 or 0 not in receive_exactly(connection, method_count):
        raise ProtocolError("not a SOCKS5 greeting that offers no authentication")
    connection.sendall(_NO_AUTHENTICATION)

    if (start := receive_exactly(connection, 4)) != _CONNECT_TO_NAME:
        raise ProtocolError(f"not a SOCKS5 CONNECT to a name: {start.hex(' ')}")
    host = receive_exactly(connection, receive_exactly(connection, 1)[0])
    return host.decode(errors="replace"), int.from_bytes(receive_exactly(connection, 2), "big")


def reply(code):
    return bytes([5, code, 0, 1]) + bytes(6)


def connect(proxy_port, host, port):
    """Returns a socket to `host`, reached through the proxy on this machine."""
    connection = socket.create_connection(("127.0.0.1", proxy_port), PATIENCE)
    connection.sendall(b"\x05\x01\x00")
    receive_exactly(connection, len(_NO_AUTHENTICATION))
    target = bytes([len(host)]) + host.encode() + port.to_bytes(2, "big")
    connection.sendall(_CONNECT_TO_NAME + target)
    if (code := receive_exactly(connection, 10)[1]) != SUCCEEDED:
        connection.close()
        raise ConnectionError(f"SOCKS5 reply {code} for {host}:{port}")
    return connection
