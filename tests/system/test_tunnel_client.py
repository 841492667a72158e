"""The reverse-tunnel client against TLS, Noise, WebSocket and proxy code that others wrote."""

import base64
import itertools
import os
import shutil
import socket
import ssl
import struct
import time

import pytest
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.meta.pattern import MAP_PATTERN

from standins.checks import PATIENCE, stays_true, wait_for
from standins.sockets import Listener, pump
from standins.tunnel_ends import LocalService, assert_carries, assert_half_closes
from standins.tunnel_server import (
    FORWARD_TCP,
    FORWARD_UDP,
    HEARTBEAT,
    INCORRECT_TOKEN,
    Authority,
    TunnelServer,
    noise,
    read_udp_frame,
    tls,
    udp_frame,
    websocket,
    word,
)
from tests.drivers.tunnel_driver import TunnelDriver, portal

NOISE_NK = "Noise_NK_25519_ChaChaPoly_BLAKE2s"


@pytest.fixture
def authority(sandbox):
    return Authority(sandbox.workspace / "authority")


@pytest.fixture
def driver(sandbox, authority):
    return TunnelDriver(sandbox, SSL_CERT_FILE=authority.file)


@pytest.fixture
def new_server(authority):
    return lambda: TunnelServer(tls(authority.context("localhost")))


@pytest.fixture
def local():
    return LocalService()


def encoded(key):
    return base64.b64encode(key.data).decode()


def assert_reaches(server, name, local):
    with server.open_channel(name) as remote, local.accept() as service:
        assert_carries(remote, service)


def assert_is_cut(service):
    """A half-close would also end the reading, but would go on taking what is written."""
    assert service.read_to_end() == b""
    with pytest.raises(OSError):
        wait_for(lambda: service.send(b"x"), "a write to fail")


def run_over(transport, driver, authority, local_address, **options):
    """Starts a server of that transport and a client for it."""
    context = authority.context("127.0.0.1")
    keys = X25519DH().generate_keypair()
    if transport == "tls1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    layers, configuration = {
        "tcp": ([], {}),
        "tls": ([tls(context)], {"kind": "tls"}),
        "tls1.2": ([tls(context)], {"kind": "tls"}),
        "noise": (
            [noise(NOISE_NK, keys)],
            {"kind": "noise", "pattern": NOISE_NK, "remote_public_key": encoded(keys.public)},
        ),
        "ws": ([websocket], {"kind": "websocket"}),
        "wss": ([tls(context), websocket], {"kind": "websocket", "tls": True}),
    }[transport]
    server = TunnelServer(*layers)
    driver.run(server, local_address, **configuration, **options)
    return server


# Portal services, as managers accept them.


def test_a_service_is_reached_moved_and_removed(driver, new_server, local):
    assert driver.order("move", "ssh", "::1", 22) != "ok"
    driver.order("remove", "ssh")
    assert driver.program.log_lines("Tunnel client handle not initialized")

    server = new_server()
    driver.publish(portal(server, "ssh", local.port))
    remote, service = server.open_channel("ssh"), local.accept()
    first_login = server.wait_for_login("ssh")

    elsewhere = LocalService("::1")
    assert driver.order("move", "unknown", "::1", elsewhere.port) != "ok"
    assert driver.order("move", "ssh", "::1", elsewhere.port) == "ok"
    wait_for(lambda: first_login.closed)
    assert_reaches(server, "ssh", elsewhere)

    driver.order("remove", "ssh")
    wait_for(lambda: not server.online("ssh"))
    assert_carries(remote, service)  # A connection in use outlives its service.
    assert len(driver.program.log_lines("Tunnel server address changed")) == 1
    assert "token of" not in driver.program.log()


def test_a_new_server_gets_only_the_services_of_the_manager_that_named_it(driver, new_server, local):
    old, new = new_server(), new_server()
    managers = {"ssh": "acme.onion", "rdp": "acme.onion", "payroll": "other.onion"}
    driver.publish(*(portal(old, uuid, local.port, manager) for uuid, manager in managers.items()))
    for uuid in managers:
        old.wait_for_login(uuid)

    moved = {uuid: portal(new, uuid, local.port, manager) for uuid, manager in managers.items()}
    driver.publish(moved["ssh"])
    assert_reaches(new, "ssh", local)
    assert_reaches(new, "rdp", local)
    wait_for(lambda: all(login.closed for login in old.logins))
    stays_true(lambda: len(new.logins) == 2)
    assert driver.program.log_lines("'payroll' is not moved")

    driver.publish(moved["payroll"])
    assert_reaches(new, "payroll", local)


def test_acceptances_during_a_restart_are_all_kept(driver, new_server, local):
    old, new = new_server(), new_server()
    driver.publish(portal(old, "first", local.port))
    driver.publish(*(portal(new, uuid, local.port) for uuid in "abcde"))
    for uuid in "abcde":
        new.wait_for_login(uuid)
    assert len(driver.program.log_lines("started/restarted successfully")) == 2


def test_a_client_that_has_ended_is_started_again(driver, authority, new_server, local):
    server = new_server()
    roots = authority.file.read_text()
    authority.file.write_text("")
    driver.publish(portal(server, "ssh", local.port))
    assert "ignored 0 certificates" in driver.program.wait_for_log("Tunnel client exited with error: ")

    authority.file.write_text(roots)
    driver.publish(portal(server, "rdp", local.port, manager="other.onion"))
    assert_reaches(server, "ssh", local)
    assert_reaches(server, "rdp", local)


@pytest.mark.parametrize("flaw", ["name", "issuer", "expired"])
def test_a_server_with_a_wrong_certificate_gets_no_hello(sandbox, driver, authority, flaw):
    issuer = Authority(sandbox.workspace / "stranger") if flaw == "issuer" else authority
    name = "elsewhere.example" if flaw == "name" else "localhost"
    server = TunnelServer(tls(issuer.context(name, days_left=-1 if flaw == "expired" else 1)))
    driver.publish(portal(server, "ssh", 22))
    assert isinstance(wait_for(lambda: server.failures)[0], ssl.SSLError)
    assert not server.hellos


@pytest.mark.parametrize("source", ["usual places", "folder", "own file"])
def test_the_roots_come_from_the_configured_source(sandbox, authority, new_server, local, source):
    folder = sandbox.workspace / "roots"
    folder.mkdir()
    environment, options = {}, {}
    if source == "usual places":
        os.makedirs("/etc/ssl/certs", exist_ok=True)
        shutil.copy(authority.file, "/etc/ssl/certs/0123abcd.0")
    elif source == "folder":
        not_der = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
        (folder / "0123abcd.0").write_text(not_der + authority.file.read_text())
        (folder / "notes.pem").write_text("-----BEGIN CERTIFICATE-----\nnever read")
        environment = {"SSL_CERT_DIR": folder}
    else:
        environment = {"SSL_CERT_FILE": folder / "missing"}
        options = {"trusted_root_file": str(authority.file)}

    server = new_server()
    driver = TunnelDriver(sandbox, **environment)
    driver.run(server, local.address, "tls", "localhost", **options)
    server.wait_for_login("web")


# The control channel.


def test_a_refused_login_is_retried_with_growing_pauses(driver, new_server, local):
    server = new_server()
    driver.publish(portal(server, "ssh", local.port, token="stale"))
    first, second = wait_for(lambda: len(server.logins) >= 2 and server.logins[:2])
    server.add_service("ssh", "stale")
    third = server.wait_for_login("ssh")

    assert first.reply == second.reply == INCORRECT_TOKEN
    assert second.time - first.time >= 0.4
    assert third.time - second.time >= 1.2


@pytest.mark.parametrize("state", ["silent server", "pause"])
def test_a_stop_ends_any_state_and_no_connection_follows(driver, local, state):
    server = TunnelServer()
    server.silent = state == "silent server"
    server.forced_reply = INCORRECT_TOKEN
    driver.run(server, local.address)
    wait_for(lambda: server.hellos if server.silent else len(server.logins) >= 2)

    driver.order("shut_down")
    driver.program.wait_for_log("Run ended: ok")
    if server.silent:
        wait_for(lambda: server.failures, "the connection to end")
    connections = len(server.connections)
    stays_true(lambda: len(server.connections) == connections, seconds=2)


def test_a_hello_of_another_version_gets_no_digest(driver, local):
    server = TunnelServer()
    server.hello_head = word(0) + b"\x02"
    driver.run(server, local.address)
    assert "after 0 of 32 bytes" in str(wait_for(lambda: server.failures)[0])


def test_a_session_ends_at_a_bad_command_or_without_heartbeats(driver, local):
    server = TunnelServer()
    driver.run(server, local.address, heartbeat_timeout=2)
    login = server.wait_for_login("web")
    for _ in range(10):
        time.sleep(0.25)
        login.stream.send(word(HEARTBEAT))
    assert not login.closed
    wait_for(lambda: login.closed)

    driver.run(server := TunnelServer(), local.address)
    login = server.wait_for_login("web")
    login.stream.send(word(5))
    wait_for(lambda: login.closed)
    assert_reaches(server, "web", local)


# Data channels.


@pytest.mark.parametrize("transport", ["tcp", "tls", "tls1.2", "noise"])
def test_bytes_and_half_closes_pass_both_ways(driver, authority, local, transport):
    server = run_over(transport, driver, authority, local.address)
    with server.open_channel("web") as remote, local.accept() as service:
        assert_carries(remote, service, size=8_000_000)
        assert_half_closes(remote, service)

    (remote,) = server.open_channels("web", 1)
    remote.send(word(FORWARD_TCP) + b"early")
    with remote, local.accept() as service:
        assert service.read(5) == b"early"
        assert_half_closes(service, remote)


def test_a_data_channel_that_cannot_be_served_is_closed(driver, local):
    server = TunnelServer()
    driver.run(server, local.address)
    for command in (FORWARD_UDP, 2):
        assert server.open_channel("web", command).read_to_end() == b""
    assert_reaches(server, "web", local)  # Which is the first connection that the service sees.

    remote, service = server.open_channel("web"), local.accept()
    service.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    service.socket.close()
    assert_is_cut(remote)

    local.socket.close()
    assert server.open_channel("web").read_to_end() == b""


def test_a_data_channel_tries_again_when_its_connection_fails(driver, authority, local):
    handshake, attempts = tls(authority.context("127.0.0.1")), itertools.count()

    def unreliable(stream):
        if next(attempts) in (1, 2, 3):
            raise ConnectionResetError
        return handshake(stream)

    server = TunnelServer(unreliable)
    driver.run(server, local.address, "tls")
    assert_reaches(server, "web", local)
    assert len(server.failures) == 3


def test_many_data_channels_are_open_at_once(driver, new_server):
    server = new_server()
    echo = Listener(("127.0.0.1", 0), lambda connection: pump(connection, connection))
    driver.publish(portal(server, "echo", echo.port))
    channels = server.open_channels("echo", 100)
    for number, channel in enumerate(channels):
        channel.send(word(FORWARD_TCP) + word(number))
    assert [channel.read(4) for channel in channels] == [word(number) for number in range(100)]


# The other transports.


@pytest.mark.parametrize("transport", ["ws", "wss"])
def test_websocket_skips_pings_and_ends_at_a_close(driver, authority, local, transport):
    server = run_over(transport, driver, authority, local.address)
    with server.open_channel("web") as remote, local.accept() as service:
        assert (remote.request.path, remote.request.headers["Host"]) == ("/", f"127.0.0.1:{server.port}")
        assert_carries(remote, service, size=1_000_000)
        remote.ping(b"there?")
        remote.send(b"")
        remote.send(b"last words")
        remote.shutdown_write()
        assert service.read_to_end() == b"last words"
        assert (remote.read_to_end(), remote.pongs) == (b"", [b"there?"])

    with server.open_channel("web") as remote, local.accept() as service:
        service.shutdown_write()
        remote.socket.recv(1, socket.MSG_PEEK)  # The client's close has arrived, and is not yet read.
        remote.send(b"still on its way")
        assert remote.read_to_end() == b""
        assert service.read_to_end() == b"still on its way"

    with server.open_channel("web") as remote, local.accept() as service:
        remote.send_text("not bytes")
        assert_is_cut(service)


def test_every_two_way_noise_pattern_logs_in(driver, local):
    ours, theirs = X25519DH().generate_keypair(), X25519DH().generate_keypair()
    keys = {"local_private_key": encoded(ours.private), "remote_public_key": encoded(theirs.public)}
    suites = itertools.product(["ChaChaPoly", "AESGCM"], ["SHA256", "SHA512", "BLAKE2s", "BLAKE2b"])
    patterns = [pattern for pattern in MAP_PATTERN if len(pattern) > 1]
    assert len(patterns) == 35

    for pattern, (cipher, digest) in zip(patterns, itertools.cycle(suites)):
        name = f"Noise_{pattern}_25519_{cipher}_{digest}"
        server = TunnelServer(noise(name, theirs, ours.public))
        driver.run(server, local.address, "noise", pattern=name, **keys)
        (login,) = wait_for(lambda: server.online("web"), name)
        assert login.stream.client_public_key == (None if pattern[0] == "N" else ours.public.data)


@pytest.mark.parametrize("pattern", ["N", "K", "X"])
def test_a_one_way_noise_pattern_gets_as_far_as_the_hello(driver, local, pattern):
    ours, theirs = X25519DH().generate_keypair(), X25519DH().generate_keypair()
    keys = {"local_private_key": encoded(ours.private), "remote_public_key": encoded(theirs.public)}
    name = f"Noise_{pattern}_25519_AESGCM_SHA256"
    server = TunnelServer(noise(name, theirs, ours.public))
    driver.run(server, local.address, "noise", pattern=name, **keys)
    wait_for(lambda: server.hellos)


@pytest.mark.parametrize("pattern", ["NK", "NX"])
def test_a_noise_server_with_another_key_gets_no_hello(driver, local, pattern):
    name = f"Noise_{pattern}_25519_AESGCM_SHA256"
    server = TunnelServer(noise(name, X25519DH().generate_keypair()))
    expected = encoded(X25519DH().generate_keypair().public)
    driver.run(server, local.address, "noise", pattern=name, remote_public_key=expected)
    wait_for(lambda: server.failures)
    assert not server.hellos


def test_a_broken_noise_frame_is_no_clean_end(driver, authority, local):
    server = run_over("noise", driver, authority, local.address)
    for frame in (b"\x20", b"\x20\x00cut short", b"\x0f\x00" + bytes(15), b"\x20\x00" + bytes(32)):
        with server.open_channel("web") as remote, local.accept() as service:
            remote.send(b"")
            remote.send(b"sound")
            assert service.read(5) == b"sound"
            remote.socket.sendall(frame)
            remote.shutdown_write()
            assert_is_cut(service)


@pytest.mark.parametrize("login", ["", "alice:s3cret@"])
@pytest.mark.parametrize("scheme", ["socks5", "http"])
def test_both_proxies_carry_the_tunnel(sandbox, driver, new_server, local, scheme, login):
    if scheme == "socks5":
        command = ["microsocks", "-p", "3128", *(["-u", "alice", "-P", "s3cret"] if login else [])]
    else:
        settings = sandbox.workspace / "tinyproxy.conf"
        settings.write_text("Port 3128\nMaxClients 10\n" + ("BasicAuth alice s3cret\n" if login else ""))
        command = ["tinyproxy", "-d", "-c", settings]
    proxy = sandbox.start(command).wait_until_listening(3128)

    server = new_server()
    if login:
        driver.run(server, local.address, "tls", "localhost", proxy=f"{scheme}://alice:no@127.0.0.1:3128")
        stays_true(lambda: not server.connections)
    driver.run(server, local.address, "tls", "localhost", proxy=f"{scheme}://{login}127.0.0.1:3128")
    with server.open_channel("web") as remote, local.accept() as service:
        assert_carries(remote, service, size=200_000)

    login = server.wait_for_login("web")
    proxy.kill()
    wait_for(lambda: login.closed, "the control channel to end with the proxy")


@pytest.mark.parametrize("transport, host", [("tls", "127.0.0.1"), ("ws", "::1")])
def test_each_udp_peer_has_a_local_socket_of_its_own(driver, authority, transport, host):
    service = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    service.settimeout(PATIENCE)
    service.bind((host, 5353))
    name, prefer_ipv6 = ("localhost", True) if ":" in host else (host, False)
    server = run_over(transport, driver, authority, f"{name}:5353", udp=True, prefer_ipv6=prefer_ipv6)
    remote = server.open_channel("web", FORWARD_UDP)

    peers = [("10.0.0.1", 53), ("10.0.0.1", 54), ("2001:db8::1", 53)]
    sources = {}
    for peer, payload in zip(peers * 2, [b"query", b"", os.urandom(60_000)] * 2):
        remote.send(udp_frame(peer, payload))
        received, source = service.recvfrom(65535)
        assert received == payload and sources.setdefault(peer, source) == source
        service.sendto(payload, source)
        assert read_udp_frame(remote) == (peer, payload[:2048])
    assert len(set(sources.values())) == 3

    frame = udp_frame(peers[0], b"padded")
    remote.send(b"\x14" + frame[1:13] + bytes(8) + frame[13:])
    assert service.recvfrom(100) == (b"padded", sources[peers[0]])
