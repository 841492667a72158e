"""The services that a manager grants, and small servers to put behind them."""

import base64
import dataclasses
import os
import typing

from . import sockets

_FIRST_VERSION_WITH_TIMES = 9


def new_onion_address():
    return base64.b32encode(os.urandom(35)).decode().lower() + ".onion"


def echo(connection):
    sockets.pump(connection, connection)


def web_server(page):
    """A function that answers one HTTP request on a connection with `page`."""
    body = page.encode() if isinstance(page, str) else page
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)

    def serve(connection):
        with connection.makefile("rb") as request:
            if b"\r\n" in request:
                connection.sendall(head + body)

    return serve


def get_page(connection):
    """Asks a web server on `connection` for its page, and closes the connection."""
    with connection, connection.makefile("rb") as response:
        connection.sendall(b"GET / HTTP/1.0\r\n\r\n")
        return response.read().partition(b"\r\n\r\n")[2].decode()


@dataclasses.dataclass
class RemoteService:
    """An onion service of the network. `names` are the host names and addresses it is known by."""

    names: list
    port: int = 80
    type: str = "HTTP"
    serve: typing.Callable = echo
    start_time: str = "N/A"
    end_time: str = "N/A"
    online: bool = True
    onion: str = dataclasses.field(default_factory=new_onion_address)

    def fields(self, version):
        """The service as a manager of that protocol version describes it."""
        times = [self.start_time, self.end_time] if version >= _FIRST_VERSION_WITH_TIMES else []
        return [self.onion, self.type, self.port, *times, *self.names]
