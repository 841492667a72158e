"""A stand-in for the reverse-tunnel server that a manager names.

    authority = Authority(folder)          # give the agent SSL_CERT_FILE=authority.file
    server = TunnelServer(tls(authority.context("localhost")))
    server.add_service("uuid", "token")
    with server.open_channel("uuid") as channel:   # as a remote user's connection
        channel.send(b"ping")

It records every connection, hello and login. What the protocol does not allow is a fault.
"""

import datetime
import hashlib
import ipaddress
import os
import queue
import ssl
import struct
import time
from dataclasses import dataclass, field
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from dissononce.exceptions.decrypt import DecryptFailedException

from .checks import PATIENCE, ProtocolError, wait_for
from .sockets import Listener
from .tunnel_streams import NoiseStream, Stream, TcpStream, TlsStream, WebSocketStream

VERSION = 1
CONTROL_HELLO, DATA_HELLO = 0, 1
OK, SERVICE_NOT_EXIST, INCORRECT_TOKEN = 0, 1, 2
OPEN_DATA_CHANNEL, HEARTBEAT = 0, 1
FORWARD_TCP, FORWARD_UDP = 0, 1


def word(value):
    return struct.pack("<I", value)


def udp_frame(peer, payload):
    address = ipaddress.ip_address(peer[0])
    header = word(address.version == 6) + address.packed + struct.pack("<HH", peer[1], len(payload))
    return bytes([len(header)]) + header + payload


def read_udp_frame(stream):
    """Returns ((address, port), payload)."""
    header = stream.read(stream.read(1)[0])
    if (header[:4], len(header)) not in ((word(0), 12), (word(1), 24)):
        raise ProtocolError(f"bad UDP header {header.hex()}")
    port, length = struct.unpack("<HH", header[-4:])
    return (str(ipaddress.ip_address(header[4:-4])), port), stream.read(length)


def tls(context):
    return lambda stream: TlsStream(stream, context)


def noise(protocol_name, key_pair, client_public_key=None):
    return lambda stream: NoiseStream(stream, protocol_name, key_pair, client_public_key)


websocket = WebSocketStream


class Authority:
    """A certificate authority of its own, whose root is in `file`."""

    def __init__(self, folder):
        self._folder = Path(folder)
        self._folder.mkdir(parents=True, exist_ok=True)
        self._key = ec.generate_private_key(ec.SECP256R1())
        self._name = self._common_name(f"Stand-in root {os.urandom(4).hex()}")
        self.file = self._folder / "root.pem"
        constraints = x509.BasicConstraints(ca=True, path_length=None)
        self.file.write_bytes(self._sign(self._name, self._key, constraints, days_left=1))

    def context(self, host, days_left=1):
        """A TLS server context with a certificate for `host`, a DNS name or an IP address."""
        try:
            name = x509.IPAddress(ipaddress.ip_address(host))
        except ValueError:
            name = x509.DNSName(host)
        key = ec.generate_private_key(ec.SECP256R1())
        names = x509.SubjectAlternativeName([name])
        file = self._folder / f"{host}.pem"
        file.write_bytes(
            self._sign(self._common_name("Stand-in tunnel server"), key, names, days_left)
            + key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(file)
        return context

    @staticmethod
    def _common_name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    def _sign(self, subject, key, extension, days_left):
        now = datetime.datetime.utcnow()
        return (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(self._name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=7))
            .not_valid_after(now + datetime.timedelta(days=days_left))
            .add_extension(extension, critical=True)
            .sign(self._key, hashes.SHA256())
            .public_bytes(serialization.Encoding.PEM)
        )


@dataclass
class Login:
    """One control channel that sent its digest. `name` is None for an unknown service."""

    name: str
    reply: int
    session_key: bytes
    stream: Stream
    time: float = field(default_factory=time.monotonic)
    closed: bool = False
    data_channels: queue.Queue = field(default_factory=queue.Queue)


class TunnelServer:
    """`layers` are put on each TCP connection in order, e.g. `tls(context), websocket`.

    It listens for both IP versions, since the client tries only the first address of "localhost".

    To misbehave: `silent` leaves control hellos unanswered; `hello_head` replaces the variant and
    version of the server's hello; `forced_reply` replaces the answer to every login.
    """

    def __init__(self, *layers, host="::", port=0):
        self.silent = False
        self.hello_head = word(CONTROL_HELLO) + bytes([VERSION])
        self.forced_reply = None

        self.connections = []  # When each TCP connection was accepted.
        self.hellos = []
        self.logins = []
        self.failures = []  # Why each connection ended that got no further than its handshakes.

        self._layers = layers
        self._services = {}
        self._streams = []
        self._listener = Listener((host, port), self._serve)
        self.port = self._listener.port

    def add_service(self, name, token):
        self._services[hashlib.sha256(name.encode()).digest()] = name, token

    def online(self, name):
        """The accepted logins of a service whose control channel is still open."""
        return [it for it in self.logins if it.name == name and it.reply == OK and not it.closed]

    def wait_for_login(self, name):
        return wait_for(lambda: self.online(name), f"a login of {name}")[-1]

    def open_channels(self, name, count):
        """Asks for data channels, and returns them before their forwarding command."""
        login = self.wait_for_login(name)
        login.stream.send(word(OPEN_DATA_CHANNEL) * count)
        return [login.data_channels.get(timeout=PATIENCE) for _ in range(count)]

    def open_channel(self, name, command=FORWARD_TCP):
        (channel,) = self.open_channels(name, 1)
        channel.send(word(command))
        return channel

    def close(self):
        self._listener.close()
        for stream in self._streams:
            stream.close()

    def _serve(self, connection):
        self.connections.append(time.monotonic())
        # A data channel outlives this call, after which the listener closes its own descriptor.
        stream = TcpStream(connection.dup())
        stream.socket.settimeout(PATIENCE)
        self._streams.append(stream)
        try:
            for layer in self._layers:
                stream = layer(stream)
            hello = stream.read(37)
            self.hellos.append(hello)
            variant, version, digest = struct.unpack("<IB32s", hello)
            if version != VERSION or variant not in (CONTROL_HELLO, DATA_HELLO):
                raise ProtocolError(f"bad hello {hello.hex()}")
            if variant == DATA_HELLO:
                return self._take_data_channel(stream, digest)
            self._serve_control_channel(stream, digest)
        except (OSError, EOFError, DecryptFailedException) as error:
            self.failures.append(error)
        stream.close()

    def _take_data_channel(self, stream, session_key):
        for login in self.logins:
            if login.session_key == session_key and login.reply == OK:
                return login.data_channels.put(stream)
        raise ProtocolError("a data channel with an unknown session key")

    def _serve_control_channel(self, stream, service_digest):
        stream.socket.settimeout(None)
        nonce = os.urandom(32)
        if not self.silent:
            stream.send(self.hello_head + nonce)
        session_key = stream.read(32)

        name, token = self._services.get(service_digest, (None, ""))
        proven = session_key == hashlib.sha256(token.encode() + nonce).digest()
        reply = SERVICE_NOT_EXIST if name is None else OK if proven else INCORRECT_TOKEN
        if self.forced_reply is not None:
            reply = self.forced_reply
        login = Login(name, reply, session_key, stream)
        stream.send(word(reply))
        self.logins.append(login)

        try:
            if stream.receive():
                raise ProtocolError("bytes on a control channel after the login")
        except OSError:
            pass  # A control channel is dropped without any farewell.
        login.closed = True
