"""A WebSocket client that stops reading: it goes on sending while it takes nothing of what it is sent,
with a receive buffer as small as the kernel allows. A stock library does not misbehave so.

    [client] = stall(sandbox, 1, request)    # sends `request` until the agent no longer reads it
    wait_for(client.is_cut)                  # the agent has dropped it, and thrown away what it had not read

Plain WebSocket only: the endpoint must be in cleartext.
"""

import base64
import json
import os
import socket
import struct
import threading
import time

from .checks import in_background, wait_for
from .programs import IPC_PORT
from .sockets import receive_exactly

_TINY_BUFFER = 1024
_TCP_CLOSE = 7
_TEXT, _PING = 0x81, 0x89


def frame(opening, payload):
    """A client's frame, with a mask that changes nothing."""
    if len(payload) < 126:
        header = struct.pack("!BB", opening, 0x80 | len(payload))
    elif len(payload) < 1 << 16:
        header = struct.pack("!BBH", opening, 0x80 | 126, len(payload))
    else:
        header = struct.pack("!BBQ", opening, 0x80 | 127, len(payload))
    return header + bytes(4) + payload


class StalledClient:
    """Connected as root, to 127.0.0.1 on `port`, with its handshake made. Unless told otherwise, its
    receive buffer is tiny; else the kernel's usual."""

    def __init__(self, port, tiny_buffer=True):
        self.sock = socket.socket()
        # Before the connection, so that the window it offers stays small.
        if tiny_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _TINY_BUFFER)
        self.sock.connect(("127.0.0.1", port))
        self._blocked_since = None
        self._lock = threading.Lock()
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
            ).encode()
        )
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += receive_exactly(self.sock, 1)
        assert head.startswith(b"HTTP/1.1 101 "), head

    def log_in(self, token, subscriptions=()):
        """Logs in to the IPC endpoint as a command line, and subscribes; reads the two replies."""
        self.call("connection", {"ipc_token": token, "type": "cli"})
        self.call("subscription", {"subscriptions": list(subscriptions)})
        return self

    def call(self, command, data):
        self.sock.sendall(frame(_TEXT, json.dumps({"command": command, "id": 0, "data": data}).encode()))
        return json.loads(self._receive_text())

    def send(self, text):
        """Sends `text` as one message, and reads nothing."""
        self.sock.sendall(frame(_TEXT, text.encode()))

    def trickle(self):
        """Reads one byte a second from a thread of its own, until the connection fails."""

        def read_slowly():
            try:
                while self.sock.recv(1):
                    time.sleep(1)
            except OSError:
                return

        in_background(read_slowly)

    def read_steadily(self, rate):
        """Reads the next message, which must be a text in one frame, at `rate` bytes a second, as a
        client that is slow but never stops; returns its length."""
        return len(self._receive_payload(self._receive_header(), rate))

    def keep_sending(self, text=None):
        """Sends `text` as a message, or else pings, again and again from a thread of its own, until the
        connection fails. Reads nothing."""
        message = frame(_TEXT, text.encode()) if text is not None else frame(_PING, b"p" * 125)

        def send_forever():
            while True:
                with self._lock:
                    self._blocked_since = time.monotonic()
                try:
                    self.sock.sendall(message)
                except OSError:
                    return
                with self._lock:
                    self._blocked_since = None

        in_background(send_forever)

    def is_blocked(self, seconds):
        """Whether a send has waited for so long: the peer no longer reads."""
        with self._lock:
            return self._blocked_since is not None and time.monotonic() - self._blocked_since > seconds

    def is_cut(self):
        """Whether the peer has reset the connection, without this end reading anything."""
        info = self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)
        return info[0] == _TCP_CLOSE

    def read_text(self, rate=None):
        """Reads the next message, which must be a text in one frame; if told, at no more than `rate`
        bytes a second, a tenth of a second's worth at a time."""
        return self._receive_text(rate)

    def _receive_text(self, rate=None):
        return self._receive_payload(self._receive_header(), rate).decode()

    def _receive_payload(self, length, rate=None):
        """`length` bytes, at no more than `rate` bytes a second if told, a tenth of a second's worth at a time."""
        if rate is None:
            return receive_exactly(self.sock, length)
        start, payload = time.monotonic(), b""
        while len(payload) < length:
            payload += receive_exactly(self.sock, min(rate // 10, length - len(payload)))
            time.sleep(max(0, start + len(payload) / rate - time.monotonic()))
        return payload

    def _receive_header(self):
        """The length of the text frame that follows."""
        opening, length = receive_exactly(self.sock, 2)
        assert opening == _TEXT, opening
        if length == 126:
            (length,) = struct.unpack("!H", receive_exactly(self.sock, 2))
        elif length == 127:
            (length,) = struct.unpack("!Q", receive_exactly(self.sock, 8))
        return length


def stall(sandbox, count, request=None, subscriptions=(), port=IPC_PORT, meanwhile=lambda: None, login=True):
    """`count` clients of root that read nothing. Those of the endpoint log in, unless told not to, and
    send `request` again and again if there is one; those of the feed, and those that have not logged
    in, ping again and again. Calls `meanwhile` once they have begun to send, and returns once each that
    sends has waited 2 s to send more: far longer than a request takes to read, so the agent is writing
    to it."""
    token = (sandbox.workspace / "ipc" / "ipc.token").read_text().strip()
    clients = [StalledClient(port) for _ in range(count)]
    if port == IPC_PORT and login:
        for client in clients:
            client.log_in(token, subscriptions)
        if request is None:
            return clients
    for client in clients:
        client.keep_sending(request)
    meanwhile()
    wait_for(lambda: all(client.is_blocked(2) for client in clients), "the clients to stall", 60)
    return clients
