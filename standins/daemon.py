"""A stand-in for the overlay daemon of one network: its files, control port and SOCKS5 port.

The object outlives the daemon's runs. What it has received stays on record, while the keys and
onion services that it was given are lost at each start, as they are in a real process.
"""

import collections
import hmac
import itertools
import os
import re
import signal
import socket
import sys
import threading
import time
from pathlib import Path

from . import onion_keys, sockets, socks
from .checks import ProtocolError, faults, require, wait_for
from .commands import Failure
from .script import Scriptable, Session

GATEWAY_ADDRESS = "44.10.0.1"

_OK = "250 OK\r\n"
_SERVER_HASH_KEY = b"Tor safe cookie authentication server-to-controller hash"
_CLIENT_HASH_KEY = b"Tor safe cookie authentication controller-to-server hash"
_CIRCUIT_PATH = "$AAAA~entry,$BBBB~middle,$CCCC~exit PURPOSE=GENERAL"
_FIXED_OPTIONS = {
    "EnforceDistinctSubnets": "0",
    "AssumeReachable": "1",
    "ZolvaneClientRandomPorts": "1",
    "NoExec": "1",
    "CookieAuthentication": "1",
}
_FREE_OPTIONS = {"ContactInfo", "DirServer", "ZolvaneCNCertificate", "HTTPSProxy", "Socks5Proxy"}

# Below the kernel's range for clients, so that a port is still free when it is wanted again.
_ports = itertools.count(20000)

KeyName = collections.namedtuple("KeyName", "onion organisation user")
Key = collections.namedtuple("Key", "text flag")
OnionService = collections.namedtuple("OnionService", "key virtual_port host port")


class DaemonState:
    """What the control commands have told one run of the daemon.

    A method returns its reply unless that is "250 OK". The tables are replaced or handed out as
    copies, so that a test can walk them while commands arrive.
    """

    def __init__(self):
        self.public_keys = {}
        self._private_keys = {}
        self.onion_services = {}
        self.options = {}
        self.traceability = None
        self.authentication = None
        self.gateway_enabled = False
        self.circuits = [1, 2, 3]

    @property
    def private_keys(self):
        """There may be thousands, so they are copied for a reader and not at every command."""
        return self._private_keys.copy()

    def add_public_key(self, onion, organisation, user, key, flag):
        self.public_keys = self.public_keys | {KeyName(onion, organisation, user): Key(key, flag)}

    def add_private_key(self, onion, organisation, user, key, flag):
        self._private_keys[KeyName(onion, organisation, user)] = Key(key, flag)

    def delete_public_keys(self, flag=None, **name):
        self.public_keys = _without(self.public_keys, name, flag)

    def delete_private_keys(self, flag=None, **name):
        self._private_keys = _without(self._private_keys, name, flag)

    def enable_gateway(self):
        self.gateway_enabled = True

    def set_authentication(self, verb):
        self.authentication = verb == "ENABLE"

    def set_traceability(self, target):
        self.traceability = target

    def set_option(self, name, value):
        self.options[name] = value

    def add_onion(self, key, virtual_port, host, port):
        new_key = None if key else onion_keys.new_key()
        onion = onion_keys.address_of(key or new_key)
        if not onion:
            return "512 Failed to decode ED25519-V3 key\r\n"
        if onion in self.onion_services:
            return "550 Onion address collision\r\n"
        service = OnionService(key or new_key, int(virtual_port), host.strip("[]"), int(port))
        self.onion_services = self.onion_services | {onion: service}
        key_line = f"250-PrivateKey=ED25519-V3:{new_key}\r\n" if new_key else ""
        return f"250-ServiceID={onion.removesuffix('.onion')}\r\n{key_line}{_OK}"

    def delete_onion(self, service_id):
        remaining = dict(self.onion_services)
        if not remaining.pop(f"{service_id}.onion", None):
            return "552 Unknown Onion Service id\r\n"
        self.onion_services = remaining
        return None

    def access(self):
        """Who is let in where: the port that the service forwards to, the organisation, the user and her key, for each
        public key of an onion service that the daemon holds."""
        services = self.onion_services
        return frozenset(
            (services[name.onion].port, name.organisation, name.user, key.text)
            for name, key in self.public_keys.items()
            if name.onion in services
        )

    def list_circuits(self):
        lines = "".join(f"{number} BUILT {_CIRCUIT_PATH}\r\n" for number in self.circuits)
        return f"250+circuit-status=\r\n{lines}.\r\n{_OK}"


def _without(keys, name, spared_flag):
    """`keys` less those that match the fields of `name` and do not carry `spared_flag`."""
    return {
        key_name: key
        for key_name, key in keys.items()
        if key.flag == spared_flag or key_name._replace(**name) != key_name
    }


_ONION = r"(?P<onion>(?:\S{56}\.onion)?)"
_OWNER = r"(?P<organisation>\S*) (?P<user>\S*)"
_KEY = r"(?P<key>[A-Za-z0-9+/]{43}=)"
_FLAG = r"(?P<flag>-?[1-9]\d*)"
_ONION_KEY = r"(?:NEW:ED25519-V3|ED25519-V3:(?P<key>\S+))"
_ONION_PORTS = r"Port=(?P<virtual_port>\d+),(?P<host>\S+):(?P<port>\d+)"
_TRACEABILITY = r"(?P<target>console|file .* .* \d+|syslog \S* \d+ \S*)"

_COMMANDS = {
    rf"ADD_ZOLVANE_PUB_KEY {_ONION} {_OWNER} {_KEY} {_FLAG}": DaemonState.add_public_key,
    rf"DEL_ZOLVANE_PUB_KEY {_ONION} {_OWNER}": DaemonState.delete_public_keys,
    rf"DEL_ZOLVANE_PUB_KEY_ONION {_ONION}": DaemonState.delete_public_keys,
    rf"CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG {_FLAG}": DaemonState.delete_public_keys,
    rf"CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG {_ONION} {_FLAG}": DaemonState.delete_public_keys,
    rf"ADD_ZOLVANE_PRIV_KEY {_ONION} {_OWNER} {_KEY} {_FLAG}": DaemonState.add_private_key,
    rf"CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG {_FLAG}": DaemonState.delete_private_keys,
    rf"CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG {_OWNER} {_FLAG}": (
        DaemonState.delete_private_keys
    ),
    r"ENABLE_ZOLVANE_GATEWAY": DaemonState.enable_gateway,
    r"(?P<verb>ENABLE|DISABLE)_ZOLVANE_AUTHENTICATION": DaemonState.set_authentication,
    rf"CONFIGURE_TRACEABILITY_LOGGER {_TRACEABILITY}": DaemonState.set_traceability,
    r"SETCONF (?P<name>(?:HTTPS?|Socks5)Proxy)=(?P<value>\S*:\d+)": DaemonState.set_option,
    rf"ADD_ONION {_ONION_KEY} Flags=Detach {_ONION_PORTS}": DaemonState.add_onion,
    r"DEL_ONION (?P<service_id>[^\s.]*)": DaemonState.delete_onion,
    r"getinfo circuit-status": DaemonState.list_circuits,
}


def _onion_key(line):
    """The key that an ADD_ONION brings, "" for a new one, or None for another command."""
    match = re.match(_ONION_KEY, line.removeprefix("ADD_ONION ")) if line.startswith("ADD_ONION ") else None
    return (match["key"] or "") if match else None


class Daemon(Scriptable):
    """`hosts` maps onion addresses to what lives behind them: see `Network.host`.

    A rule's request is the beginning of a control line, or a test of the line such as
    `makes_new_service`; None is any command after the login.
    """

    def __init__(self, folder, hosts):
        super().__init__()
        self.folder = folder
        self.state = DaemonState()
        self.commands = []
        # After each command carried out, the line, `DaemonState.access()` and the monotonic time; None for the line of
        # a start.
        self.access_records = []
        self.socks_requests = []
        self.starts = 0
        self.control_port = None
        self.network_port = None
        self.cookie = b""
        self.keeps_ports = False
        self.serves_gateway_address = True
        self.wrong_server_hash = False
        self._hosts = hosts
        self._made_keys = set()
        self._listeners = {}
        self._process = None
        self._lock = threading.RLock()

    @property
    def running(self):
        return bool(self._listeners)

    def start(self):
        """Starts afresh, on new ports unless `keeps_ports` is set. Needs no service or rc file."""
        with self._lock:
            self.stop()
            self.state = DaemonState()
            self.access_records.append((None, frozenset(), time.monotonic()))
            if not (self.keeps_ports and self.starts):
                self.control_port, self.network_port = next(_ports), next(_ports)
            self.cookie = os.urandom(32)
            self._listen("127.0.0.1", self.control_port, self._serve_control)
            self._listen("127.0.0.1", self.network_port, self._serve_socks)
            self._write_files()
            self.starts += 1

    def restart(self):
        self.start()

    def stop(self):
        """Closes every port and connection, and leaves the files behind."""
        with self._lock:
            while self._listeners:
                self._listeners.popitem()[1].close()
            self.drop_connections()

    def go_away(self):
        """Unreachable for a while: its ports and connections close, but it keeps its run, keys and cookie."""
        self.stop()

    def come_back(self):
        """Listens again on the same ports, in the same run."""
        with self._lock:
            self._listen("127.0.0.1", self.control_port, self._serve_control)
            self._listen("127.0.0.1", self.network_port, self._serve_socks)

    def run_as_process(self, link):
        """Runs from the start of the daemon's executable until that process ends."""
        self._check_rc_file()
        with self._lock:
            self._process = link
            self.start()
        try:
            link.recv(1)
        finally:
            with self._lock:
                if self._process is link:
                    self.stop()

    def wait_for_logins(self):
        """Waits until the agent's two connections are logged in, one of them for events."""

        def both():
            kinds = [session.subscribed for session in self.open_sessions() if session.logged_in]
            return sorted(kinds) == [False, True]

        wait_for(both, "both logins on the control port")

    def command_logins(self):
        """The sessions that logged in to send commands, in the order of their logins."""
        return [session for session in self.sessions if session.sends_commands]

    def commands_like(self, beginning):
        """`beginning` is the start of a line, or a test such as `makes_new_service`."""
        matches = beginning if callable(beginning) else lambda line: line.startswith(beginning)
        return [line for line in self.commands if matches(line)]

    def makes_new_service(self, line):
        """An ADD_ONION that asks for a new key, or brings one that neither an earlier command nor the
        daemon brought: a first publication, as opposed to one that makes a known service again."""
        key = _onion_key(line)
        return key is not None and not self.remakes_service(line)

    def remakes_service(self, line):
        key = _onion_key(line)
        return bool(key) and (key in self._made_keys or key in self._keys_before(line))

    def _keys_before(self, line):
        """The keys of the ADD_ONION commands before the last one received as `line`."""
        last = len(self.commands) - 1 - self.commands[::-1].index(line) if line in self.commands else 0
        return {_onion_key(earlier) for earlier in self.commands[:last]}

    def lockouts(self, since=0):
        """From record `since` of `access_records` on, each time that somebody who had been let in at a service's target
        in this run of the daemon was let in there no longer: the target's port, the user, the command that shut her
        out, how many commands she stayed out, and for how many milliseconds (to the end if she never came back)."""
        let_in, out, found = set(), {}, []

        def close(who, until):
            line, count, at = out.pop(who)
            found.append((who[0], who[2], line, count, round((until - at) * 1000)))

        for line, access, at in self.access_records[since:]:
            if line is None:
                # A daemon that restarts holds nothing: a gap ends there, and the next run starts afresh.
                for who in list(out):
                    close(who, at)
                let_in = set()
                continue
            for who in let_in - access:
                out.setdefault(who, [line, 0, at])
            for who, gap in list(out.items()):
                if who in access:
                    close(who, at)
                else:
                    gap[1] += 1
            let_in |= access
        for who in list(out):
            close(who, self.access_records[-1][2])
        return found

    def wait_for_command(self, beginning, count=1):
        """Waits until the `count`th command with that beginning has arrived and has been carried out, or handed to a
        rule, and returns it: what the daemon holds is then what the command left."""

        def carried_out():
            arrived = self.commands_like(beginning)[count - 1 :]
            return arrived and not any(session.taking for session in self.sessions) and arrived

        return wait_for(carried_out, beginning)[0]

    def build_circuit(self):
        """Reports a new circuit to the subscribers and returns its number."""
        number = max(self.state.circuits, default=0) + 1
        self.state.circuits.append(number)
        self.send_event(f"650 CIRC {number} LAUNCHED\r\n")
        self.send_event(f"650 CIRC {number} BUILT {_CIRCUIT_PATH}\r\n")
        return number

    def send_event(self, text):
        for session in self.open_sessions():
            if session.subscribed:
                session.reply(None, text)

    def connect(self, onion, port):
        """A socket to an onion service, as another member of the network would get it."""
        return socks.connect(self.network_port, onion, port)

    def execute(self, line):
        for pattern, command in _COMMANDS.items():
            if match := re.fullmatch(pattern, line):
                with self._lock:
                    reply = command(self.state, **match.groupdict())
                    self.access_records.append((line, self.state.access(), time.monotonic()))
                    if made := re.search(r"250-PrivateKey=ED25519-V3:(\S+)", reply or ""):
                        self._made_keys.add(made[1])
                    if self.state.gateway_enabled and self.running and self.serves_gateway_address:
                        self._listen(GATEWAY_ADDRESS, self.network_port, self._serve_socks)
                return reply or _OK
        raise ProtocolError(f"the daemon does not know the command {line!r}")

    def _listen(self, host, port, serve):
        if (host, port) not in self._listeners:
            self._listeners[host, port] = sockets.Listener((host, port), serve)

    def _write_files(self):
        (self.folder / "data").mkdir(parents=True, exist_ok=True)
        (self.folder / "secrets").mkdir(mode=0o700, exist_ok=True)
        _overwrite(self.folder / "secrets/control_auth_cookie", self.cookie, 0o600)
        _overwrite(self.folder / "control.port", b"%d\n" % self.control_port, 0o644)
        _overwrite(self.folder / "network.port", b"%d\n" % self.network_port, 0o644)

    def required_options(self):
        return {
            **_FIXED_OPTIONS,
            "CookieAuthFile": str(self.folder / "secrets/control_auth_cookie"),
            "DataDirectory": str(self.folder / "data"),
        }

    def _check_rc_file(self):
        try:
            lines = (self.folder / "zolvane.rc").read_text(errors="replace").split("\n")
        except OSError as error:
            raise Failure(f"Cannot read the rc file: {error}") from error
        settings = (re.match(r'[\s"]*([^\s"]+)\s*(.*)', line) for line in lines)
        options = dict(setting.groups() for setting in settings if setting)
        fixed = {name: value for name, value in options.items() if name not in _FREE_OPTIONS}
        require(fixed == self.required_options(), f"the rc file has wrong options: {options}")

    def _serve_control(self, connection):
        ControlSession(self, connection).run()

    def _serve_socks(self, connection):
        onion, port = socks.read_request(connection)
        self.socks_requests.append((onion, port))
        host = self._hosts.get(onion)
        published = self.state.onion_services.get(onion)
        if host and host.online and host.port == port:
            self._send_socks_reply(connection, socks.SUCCEEDED)
            host.serve(connection)
        elif published and published.virtual_port == port:
            self._relay(connection, published)
        else:
            code = socks.CONNECTION_REFUSED if host or published else socks.HOST_UNREACHABLE
            self._send_socks_reply(connection, code)

    def _relay(self, connection, service):
        try:
            target = socket.create_connection((service.host, service.port))
        except OSError:
            self._send_socks_reply(connection, socks.CONNECTION_REFUSED)
            return
        with target:
            self._send_socks_reply(connection, socks.SUCCEEDED)
            sockets.relay(connection, target)

    def _send_socks_reply(self, connection, code):
        # The packet relay reads this reply from one segment, so only loopback gets it in pieces.
        in_pieces = self.byte_by_byte and connection.getsockname()[0] != GATEWAY_ADDRESS
        sockets.send(connection, socks.reply(code), in_pieces)


def _overwrite(path, content, mode):
    """Writes in place, without a moment in which an existing file is empty."""
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, mode), "wb") as file:
        file.write(content)
        file.truncate()


class ControlSession(Session):
    """One connection to the control port. `lines` holds all that it has sent, the login too."""

    def __init__(self, daemon, connection):
        super().__init__(daemon, connection)
        self.lines = []
        self.logged_in = False
        self.subscribed = False
        # A command recorded and not yet carried out, nor handed to a rule.
        self.taking = None
        self._expected_login = None

    @property
    def sends_commands(self):
        """Known from the first line after the login: an events connection's is its subscription, and one that is
        cut before it is neither."""
        return self.logged_in and len(self.lines) > 2 and self.lines[2] != "setevents CIRC"

    def serve(self, line):
        if not self._expected_login:
            self._challenge(line)
        elif not self.logged_in:
            self._authenticate(line)
        elif line == "setevents CIRC":
            self.reply(line, _OK)
            self.subscribed = True
        elif self.is_open:
            self.reply(line, self._peer.execute(line))

    def reply(self, _line, text):
        self.send_raw(text.encode() if isinstance(text, str) else text)

    def _converse(self):
        while self.is_open:
            line = self._read_line()
            self.lines.append(line)
            is_command = self.logged_in and line != "setevents CIRC"
            if is_command:
                self.taking = line
                self._peer.commands.append(line)
            try:
                action = self._peer.take_action(
                    lambda request: is_command if request is None else _matches(request, line)
                )
                if action:
                    self.taking = None
                    action(self, line)
                else:
                    ControlSession.serve(self, line)
            finally:
                self.taking = None

    def _read_line(self):
        data = b""
        while b"\n" not in data:
            if not (piece := self._connection.recv(65536)):
                raise EOFError
            data += piece
        # The agent has one command on the wire at a time.
        require(re.fullmatch(rb"[^\r\n]*\r\n", data), f"not exactly one control line: {data!r}")
        return data[:-2].decode()

    def _challenge(self, line):
        match = re.fullmatch("authchallenge safecookie ([0-9A-F]{64})", line)
        require(match, f"the login begins with {line!r}")
        server_nonce = os.urandom(32)
        message = self._peer.cookie + bytes.fromhex(match[1]) + server_nonce
        self._expected_login = f"AUTHENTICATE {_proof(_CLIENT_HASH_KEY, message)}"
        server_hash = _proof(_SERVER_HASH_KEY, b"" if self._peer.wrong_server_hash else message)
        nonce = server_nonce.hex().upper()
        self.reply(line, f"250 AUTHCHALLENGE SERVERHASH={server_hash} SERVERNONCE={nonce}\r\n")

    def _authenticate(self, line):
        require(line == self._expected_login, f"{line!r} does not prove the cookie")
        self.logged_in = True
        self.reply(line, _OK)


def _matches(request, line):
    """`request` is a rule's: the beginning of a line, or a test of it."""
    return request(line) if callable(request) else line.startswith(request)


def _proof(key, message):
    return hmac.new(key, message, "sha256").hexdigest().upper()


def main(arguments):
    """Runs as the daemon's executable, "-f" and the network's rc file, until it is terminated.

    For trying an installation under a real service manager. In the daemon's data folder, each
    start adds a line to `starts`, and each fault to `faults`. With a file `fail-when-stopped` there,
    it ends with status 1 when it is terminated, as a daemon that cannot shut down cleanly.
    """
    require(len(arguments) == 2 and arguments[0] == "-f", f"the daemon was given {arguments}")
    daemon = Daemon(Path(arguments[1]).parent, {})
    daemon._check_rc_file()
    data = daemon.folder / "data"
    # Before any thread starts, so that the signals come to this one.
    endings = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, endings)
    daemon.start()
    with open(data / "starts", "a") as starts:
        starts.write(f"{os.getpid()} {time.time()} {daemon.control_port}\n")
    written = 0
    while not signal.sigtimedwait(endings, 0.1):
        if len(faults) > written:
            with open(data / "faults", "a") as file:
                file.writelines(f"{fault}\n" for fault in faults[written:])
            written = len(faults)
    daemon.stop()
    return 1 if (data / "fail-when-stopped").exists() else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
