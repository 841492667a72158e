"""The server side of the tunnel's four transports, as blocking byte streams.

TLS is Python's ssl, Noise is dissononce and WebSocket is websockets, so the agent meets code that
was not written for it. One thread may read a stream while another writes it. An end that is not
the transport's orderly one raises an OSError.
"""

import errno
import socket
import ssl
import struct
import threading

from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory
from websockets.connection import State
from websockets.frames import Opcode
from websockets.server import ServerConnection

from .checks import ProtocolError
from .sockets import hang_up

READ_SIZE = 256 * 1024
NOISE_MAX_PAYLOAD = 65519


class Stream:
    """Subclasses give `_receive` (b"" at the end), `send` and `shutdown_write`."""

    def __init__(self, sock):
        self.socket = sock
        self._unread = b""

    def receive(self):
        """The next bytes, or b"" at the end of the stream."""
        data, self._unread = self._unread, b""
        return data or self._receive()

    def read(self, count):
        """Exactly `count` bytes."""
        data = bytearray()
        while len(data) < count:
            piece = self.receive()
            if not piece:
                raise EOFError(f"the stream ended after {len(data)} of {count} bytes")
            data += piece
        self._unread = bytes(data[count:])
        return bytes(data[:count])

    def at_end(self):
        """Waits for the next bytes, and leaves them unread."""
        self._unread = self.receive()
        return not self._unread

    def read_to_end(self):
        return b"".join(iter(self.receive, b""))

    def close(self):
        hang_up(self.socket)
        self.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class TcpStream(Stream):
    def _receive(self):
        return self.socket.recv(READ_SIZE)

    def send(self, data):
        self.socket.sendall(data)

    def shutdown_write(self):
        try:
            self.socket.shutdown(socket.SHUT_WR)
        except OSError as error:
            # A peer that has gone already, and answered with a reset what came after its end (a close-notify
            # behind the transport's own close), leaves nothing to end.
            if error.errno != errno.ENOTCONN:
                raise


class TlsStream(Stream):
    """Runs over memory buffers, since an SSLSocket cannot go on reading after its close-notify."""

    def __init__(self, inner, context):
        super().__init__(inner.socket)
        self._inner = inner
        self._incoming, self._outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self._lock = threading.Lock()
        self._notified = False
        self.tls = context.wrap_bio(self._incoming, self._outgoing, server_side=True)
        self._handshake()
        self._early = self._decrypt(b"")

    def _handshake(self):
        while True:
            try:
                return self.tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            finally:
                self._inner.send(self._outgoing.read())
            records = self._inner.receive()
            if not records:
                raise EOFError("the stream ended during the TLS handshake")
            self._incoming.write(records)

    def _decrypt(self, records):
        # Takes out all there is: OpenSSL refuses to send a close-notify over unread data.
        pieces = []
        with self._lock:
            self._incoming.write(records)
            try:
                while piece := self.tls.read(READ_SIZE // 16):
                    pieces.append(piece)
                self._notified = True
            except ssl.SSLZeroReturnError:
                self._notified = True
            except ssl.SSLWantReadError:
                pass
        return b"".join(pieces)

    def _receive(self):
        data, self._early = self._early, b""
        while not data and not self._notified:
            records = self._inner.receive()
            if not records:
                raise ConnectionAbortedError("the stream ended without a close-notify")
            data = self._decrypt(records)
        return data

    def send(self, data):
        with self._lock:
            self.tls.write(data)
            records = self._outgoing.read()
        self._inner.send(records)

    def shutdown_write(self):
        with self._lock:
            try:
                self.tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            records = self._outgoing.read()
        self._inner.send(records)
        self._inner.shutdown_write()


class NoiseStream(Stream):
    """The responder of a Noise handshake; each message follows its little-endian length."""

    def __init__(self, inner, protocol_name, key_pair, client_public_key=None):
        super().__init__(inner.socket)
        self._inner = inner
        protocol = NoiseProtocolFactory().get_noise_protocol(protocol_name)
        known = "s" in protocol.pattern.initiator_pre_message_pattern
        handshake = protocol.create_handshakestate()
        handshake.initialize(
            protocol.pattern, False, b"", s=key_pair, rs=client_public_key if known else None
        )
        self._receiving, self._sending = self._handshake(handshake)
        self.client_public_key = handshake.rs and handshake.rs.data

    def _handshake(self, handshake):
        while True:
            payload = bytearray()
            ciphers = handshake.read_message(self._read_frame(), payload)
            if payload:
                raise ProtocolError("a Noise handshake message has a payload")
            if not ciphers:
                message = bytearray()
                ciphers = handshake.write_message(b"", message)
                self._send_frame(bytes(message))
            if ciphers:
                return ciphers

    def _read_frame(self):
        (length,) = struct.unpack("<H", self._inner.read(2))
        return self._inner.read(length)

    def _send_frame(self, message):
        self._inner.send(struct.pack("<H", len(message)) + message)

    def _receive(self):
        if self._inner.at_end():
            return b""
        return self._receiving.decrypt_with_ad(b"", self._read_frame())

    def send(self, data):
        """Empty `data` is sent too, as a message without payload."""
        for start in range(0, max(len(data), 1), NOISE_MAX_PAYLOAD):
            payload = data[start : start + NOISE_MAX_PAYLOAD]
            self._send_frame(self._sending.encrypt_with_ad(b"", payload))

    def shutdown_write(self):
        self._inner.shutdown_write()


class WebSocketStream(Stream):
    """Binary messages as a byte stream. `request` is the upgrade request; `pongs` their payloads."""

    def __init__(self, inner):
        super().__init__(inner.socket)
        self._inner = inner
        self._lock = threading.Lock()
        self._connection = ServerConnection(max_size=None)
        self.pongs = []
        events = []
        while not events:
            events = self._receive_events()
        (self.request,) = events
        response = self._connection.accept(self.request)
        self._act(self._connection.send_response, response)
        if response.status_code != 101:
            raise ProtocolError(f"the upgrade request was refused: {self._connection.handshake_exc}")

    def _act(self, action, *arguments):
        with self._lock:
            action(*arguments)
            for data in self._connection.data_to_send():
                if data:
                    self._inner.send(data)
                else:
                    self._inner.shutdown_write()

    def _receive_events(self):
        data = self._inner.receive()
        if not data:
            raise ConnectionAbortedError("the stream ended without a close frame")
        self._act(self._connection.receive_data, data)
        if self._connection.parser_exc:
            raise ProtocolError(str(self._connection.parser_exc))
        return self._connection.events_received()

    def _receive(self):
        data = b""
        while not data and not self._connection.close_rcvd:
            for frame in self._receive_events():
                if frame.opcode is Opcode.BINARY and frame.fin:
                    data += frame.data
                elif frame.opcode is Opcode.PONG:
                    self.pongs.append(bytes(frame.data))
                elif frame.opcode is not Opcode.CLOSE:
                    raise ProtocolError(f"unexpected frame {frame}")
        return data

    def send(self, data):
        self._act(self._connection.send_binary, data)

    def send_text(self, text):
        self._act(self._connection.send_text, text.encode())

    def ping(self, data):
        self._act(self._connection.send_ping, data)

    def shutdown_write(self):
        if self._connection.state is State.OPEN:
            self._act(self._connection.send_close, 1000)
