"""From a local program to a daemon's SOCKS5 port: hosts file, routes, TUN interface and relay."""

import ipaddress
import os
import random
import resource
import shutil
import signal
import socket
import struct
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from standins import sockets
from standins.checks import PATIENCE, wait_for
from standins.services import RemoteService

DRIVER = "tests/routing_driver"
HOSTS = Path("/etc/hosts")
POOL_ROUTE = "44.0.0.0/8"
ETH_P_ALL, ETH_P_IP = 0x0003, 0x0800
ALICE, BOB = 1, 2


class Routing:
    """The driver, with one running daemon."""

    def __init__(self, sandbox, world):
        self.network = world.network
        self.program = sandbox.start_built(DRIVER)
        self._applied = 0
        self._port_changes = 0
        self.start_daemon()

    def start_daemon(self):
        self.network.daemon.start()
        self.network.daemon.execute("ENABLE_ZOLVANE_GATEWAY")
        self.set_port(self.network.identifier, self.network.daemon.network_port)

    def set_port(self, network, port=""):
        self.program.send_line(f"port {network} {port}")
        self._port_changes += 1
        self.program.wait_for_log("Port changed for", self._port_changes)

    def grant(self, *services, tenant=ALICE, network=None):
        network = network or self.network.identifier
        self.apply(
            *(
                f"add {tenant} {service.onion} {network} {name} {service.port}"
                for service in services
                for name in service.names
            )
        )

    def apply(self, *commands):
        self.program.send_line("\n".join([*commands, "apply"]))
        self._applied += 1
        self.program.wait_for_log("Applied", self._applied)


@pytest.fixture
def routing(sandbox, world):
    return Routing(sandbox, world)


def connect(host, port=7, source_port=0):
    connection = socket.socket()
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    connection.settimeout(PATIENCE)
    connection.bind(("", source_port))
    connection.connect((host, port))
    return connection


def assert_echoes(connection):
    connection.sendall(b"ping")
    assert sockets.receive_exactly(connection, 4) == b"ping"


def read_to_end(connection):
    with connection.makefile("rb") as stream:
        return stream.read()


def test_data_crosses_both_ways_by_name_and_by_address_with_half_close(world, routing):
    def answer_after_the_end(connection):
        connection.sendall(read_to_end(connection)[::-1])

    service = world.network.host(RemoteService(["db.corp", "10.1.2.3"], 7, serve=answer_after_the_end))
    routing.grant(service)

    def exchange(host):
        data = os.urandom(1_000_001)
        with connect(host) as connection:
            connection.sendall(data)
            connection.shutdown(socket.SHUT_WR)
            return read_to_end(connection) == data[::-1]

    with ThreadPoolExecutor(4) as pool:
        assert all(pool.map(exchange, service.names * 2))
    assert world.daemon.socks_requests == [(service.onion, 7)] * 4
    routing.program.wait_for_log("TCP connection to remote application db.corp:7", 4)


def test_a_service_may_speak_and_finish_first(world, routing):
    heard = []

    def greet_then_listen(connection):
        connection.sendall(b"SSH-2.0-test\r\n")
        connection.shutdown(socket.SHUT_WR)
        heard.append(read_to_end(connection))

    routing.grant(world.network.host(RemoteService(["shell.corp"], 22, serve=greet_then_listen)))

    with connect("shell.corp", 22) as connection:
        assert read_to_end(connection) == b"SSH-2.0-test\r\n"
        connection.sendall(b"goodbye")
    assert wait_for(lambda: heard) == [b"goodbye"]


def test_what_is_not_granted_or_has_no_gateway_is_refused(world, routing):
    routing.grant(world.network.add_echo_service("echo.corp", "10.1.2.3"))
    routing.grant(RemoteService(["lost.corp"], 7), network="lost.example")

    for host, port in [("echo.corp", 8), ("10.1.2.3", 8), ("44.10.9.9", 7), ("lost.corp", 7)]:
        with pytest.raises(ConnectionRefusedError):
            connect(host, port)
    assert world.daemon.socks_requests == []
    routing.program.wait_for_log('lost.example. Available networks: ["corp.example(network_port=Some(')


def test_a_client_gets_through_once_the_overlay_does(world, routing):
    service = world.network.add_echo_service("echo.corp")
    service.online = False
    routing.grant(service)

    with ThreadPoolExecutor(1) as pool:
        attempt = pool.submit(connect, "echo.corp")
        routing.program.wait_for_log("Connection refused (0x05)")
        service.online = True
        assert_echoes(attempt.result())


def test_pings_ipv6_and_malformed_packets_change_nothing(world, routing):
    routing.grant(world.network.add_echo_service("echo.corp"))
    connection = connect("echo.corp")
    addresses = socket.inet_aton("44.10.0.1") + socket.inet_aton("44.10.0.3")

    def ipv4(protocol, body, first_byte=0x45, length=None):
        length = length or 20 + len(body)
        return struct.pack("!BxH5xBxx", first_byte, length, protocol) + addresses + body

    def reset(data_offset=5):
        return struct.pack("!HH8xBB6x", connection.getsockname()[1], 7, data_offset << 4, 0x04)

    noise = random.Random(1)
    packets = [
        ipv4(socket.IPPROTO_ICMP, b"\x08" + bytes(63)),
        ipv4(socket.IPPROTO_UDP, reset()),
        b"\x60" + bytes(59),
        *(ipv4(socket.IPPROTO_TCP, reset(), first) for first in (0x40, 0x44, 0x4F, 0x65)),
        *(ipv4(socket.IPPROTO_TCP, reset(data_offset)) for data_offset in (0, 4, 15)),
        ipv4(socket.IPPROTO_TCP, reset(), length=999),
        *(ipv4(socket.IPPROTO_TCP, reset())[:size] for size in range(1, 40)),
        *(noise.randbytes(noise.randrange(1, 100)) for _ in range(200)),
    ]
    with socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM) as wire:
        for packet in packets:
            wire.sendto(packet, ("ZolvanePool", 0x0800))

    assert_echoes(connection)
    assert_echoes(connect("echo.corp"))
    assert len(world.daemon.socks_requests) == 2


def test_a_reader_that_pauses_resumes_at_once(world, routing):
    data = os.urandom(300_000)
    routing.grant(world.network.host(RemoteService(["big.corp"], 7, serve=lambda c: c.sendall(data))))
    connection = socket.socket()
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    connection.connect(("big.corp", 7))

    # A sender that did not know of the pause would have backed off until second 12.6.
    time.sleep(7)
    resumed = time.monotonic()
    assert read_to_end(connection) == data
    assert time.monotonic() - resumed < 4


def test_a_thousand_connections_speak_at_once_without_loss(world, routing):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    routing.grant(world.network.add_echo_service("echo.corp"))
    crowd = [socket.create_connection(("echo.corp", 7), PATIENCE) for _ in range(1000)]

    routing.program.process.send_signal(signal.SIGSTOP)
    for number, connection in enumerate(crowd):
        connection.sendall(b"%4d" % number)
    dropped = Path("/sys/class/net/ZolvanePool/statistics/tx_dropped").read_text()
    routing.program.process.send_signal(signal.SIGCONT)

    assert int(dropped) == 0
    assert [int(sockets.receive_exactly(connection, 4)) for connection in crowd] == list(range(1000))


def test_a_second_connection_from_one_port_is_not_spliced_into_the_first(world, routing):
    routing.grant(*(world.network.add_echo_service(name) for name in ("one.corp", "two.corp")))
    first = connect("one.corp", source_port=40000)

    with pytest.raises(ConnectionRefusedError):
        connect("two.corp", source_port=40000)
    assert_echoes(first)


def test_the_relay_waits_for_no_lock_of_the_agent(world, routing):
    routing.grant(world.network.add_echo_service("echo.corp"))
    earlier = connect("echo.corp")
    routing.program.send_line("hold")
    routing.program.wait_for_log("Holding")

    assert_echoes(connect("echo.corp"))
    assert_echoes(earlier)


def test_connections_follow_their_networks_port(world, routing):
    routing.grant(world.network.add_echo_service("echo.corp"))
    routing.start_daemon()
    routing.set_port("other.example", world.daemon.network_port)
    routing.set_port("other.example")
    assert_echoes(connect("echo.corp"))

    routing.set_port("corp.example")
    with pytest.raises(ConnectionRefusedError):
        connect("echo.corp")


def test_start_up_waits_for_the_interface(sandbox):
    holder = sandbox.start_built(DRIVER)
    holder.wait_for_log("Virtual interface created")
    waiting = sandbox.start_built(DRIVER)
    waiting.wait_for_log("Failed to create TUN interface: Device or resource busy")

    holder.kill()

    waiting.wait_for_log("Virtual interface created")
    assert sandbox.routes() == {POOL_ROUTE}


def way_out(sandbox):
    """A default route by an interface of its own, as to a LAN; returns a socket that sees each packet sent there."""
    sandbox.run("ip", "link", "add", "outside", "type", "veth", "peer", "name", "lan")
    sandbox.run("ip", "address", "add", "192.0.2.2/24", "dev", "outside")
    for name in ("outside", "lan"):
        sandbox.run("ip", "link", "set", name, "up")
    # Known beforehand, so that a packet leaves at once and not an address resolution in its place.
    sandbox.run("ip", "neighbour", "add", "192.0.2.1", "lladdr", "02:00:00:00:00:01", "dev", "outside")
    sandbox.run("ip", "route", "add", "default", "via", "192.0.2.1")
    # Only a socket for every protocol sees what is sent, as well as what is received.
    wire = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    wire.bind(("outside", 0))
    return wire


def destinations(wire):
    """Of the IPv4 packets that the socket has seen so far."""
    seen = []
    while True:
        try:
            packet, (_, protocol, *_) = wire.recvfrom(65536, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return seen
        if protocol == ETH_P_IP:
            seen.append(ipaddress.ip_address(packet[16:20]))


def test_nothing_leaves_for_the_pool_before_the_interface_holds_its_address(sandbox, world):
    wire = way_out(sandbox)
    holder = sandbox.start_built(DRIVER)
    holder.wait_for_log("Virtual interface created")
    world.add_user_tenant()
    world.network.install()
    agent = sandbox.start_agent()
    # A gateway connection that had been started would have tried by now, at once and again 3 s later.
    agent.wait_for_log("Retrying to create virtual network interface...", count=2)

    holder.kill()

    agent.wait_for_log("Connection successfully established to the gateway virtual interface")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.sendto(b"x", ("198.51.100.7", 9))
    seen = destinations(wire)
    assert ipaddress.ip_address("198.51.100.7") in seen
    assert [address for address in seen if address in ipaddress.ip_network(POOL_ROUTE)] == []


def test_a_route_goes_with_its_last_user(sandbox, world, routing):
    shared = world.network.add_echo_service("10.1.2.3")
    routing.grant(shared, RemoteService(["10.1.2.3", "10.9.9.9"], 80))
    routing.grant(shared, tenant=BOB)

    routing.apply(f"remove {ALICE} 10.1.2.3 80", f"drop {ALICE}")
    assert sandbox.routes() == {POOL_ROUTE, "10.1.2.3"}
    assert_echoes(connect("10.1.2.3"))

    routing.apply(f"drop {BOB}")
    assert sandbox.routes() == {POOL_ROUTE}


def test_an_address_granted_while_its_route_is_being_deleted_keeps_one(sandbox, routing):
    routing.grant(RemoteService(["10.1.2.3"]))
    deleting = sandbox.workspace / "deleting"
    slowly = f'[ "$2" = del ] && touch {deleting} && sleep 0.5\nexec {shutil.which("ip")} "$@"'
    sandbox.install_command("ip", slowly)

    routing.program.send_line(f"drop {ALICE}")
    wait_for(deleting.exists)
    routing.grant(RemoteService(["10.1.2.3"]), tenant=BOB)

    assert sandbox.routes() == {POOL_ROUTE, "10.1.2.3"}
    assert routing.program.log_lines("Error while trying") == []


@pytest.mark.parametrize("batches", [True, False])
def test_routes_that_are_not_the_agents_stay_and_failures_stop_nothing(sandbox, routing, batches):
    if not batches:
        sandbox.install_command("ip", f'[ "$1" != -force ] && exec {shutil.which("ip")} "$@"')
    sandbox.run("ip", "route", "add", "10.0.0.2/32", "dev", "lo")
    routing.grant(RemoteService([f"10.0.0.{i}" for i in range(1, 5)]))
    assert sandbox.routes() == {POOL_ROUTE, "10.0.0.1", "10.0.0.3", "10.0.0.4"}

    sandbox.run("ip", "route", "del", "10.0.0.1/32")
    routing.apply(f"drop {ALICE}")

    assert sandbox.routes() == {POOL_ROUTE}
    assert "10.0.0.2" in sandbox.routes("lo")
    assert len(routing.program.log_lines("Error while trying")) == 2


def test_a_thousand_routes_take_one_command(sandbox, routing):
    calls = sandbox.workspace / "calls"
    sandbox.install_command("ip", f'echo "$1" >> {calls}\nexec {shutil.which("ip")} "$@"')
    addresses = [f"10.0.{i // 250}.{i % 250 + 1}" for i in range(1000)]

    routing.grant(RemoteService(addresses))

    assert len(calls.read_text().splitlines()) == 1
    assert sandbox.routes() == {POOL_ROUTE, *addresses}


@pytest.mark.parametrize("kind", ["file", "link", "bind mount"])
def test_the_users_hosts_lines_mode_and_owner_survive(sandbox, routing, kind):
    own = b"127.0.0.1 localhost\n\n# my printer\n192.168.1.9 printer"
    real = HOSTS if kind == "file" else sandbox.workspace / "hosts"
    real.write_bytes(own + b"\n44.10.0.77 left.over # Zolvane entry\n")
    os.chown(real, 12, 34)
    real.chmod(0o664)
    if kind == "link":
        HOSTS.unlink()
        HOSTS.symlink_to(real)
    elif kind == "bind mount":
        sandbox.run("mount", "--bind", real, HOSTS)

    with real.open("rb") as earlier_reader:
        routing.grant(RemoteService(["wiki.corp"]))
        assert (b"left.over" in earlier_reader.read()) == (kind != "bind mount")
    assert real.read_bytes() == own + b"\r\n44.10.0.3 wiki.corp # Zolvane entry\n"

    routing.apply(f"remove {ALICE} wiki.corp 80")
    assert real.read_bytes() == own + b"\r\n"
    status = real.stat()
    assert (status.st_uid, status.st_gid, status.st_mode & 0o777) == (12, 34, 0o664)
    assert not list(real.parent.glob(".zolvane-*")) + list(HOSTS.parent.glob(".zolvane-*"))


def test_a_full_disk_leaves_the_hosts_file_whole(sandbox, routing):
    disk = sandbox.workspace / "disk"
    disk.mkdir()
    sandbox.run("mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", disk)
    (disk / "hosts").write_text("127.0.0.1 localhost\n")
    sandbox.run("mount", "--bind", disk / "hosts", HOSTS)

    routing.grant(RemoteService([f"host{i}.corp" for i in range(200)]))

    assert HOSTS.read_text() == "127.0.0.1 localhost\n"
    routing.program.wait_for_log("Hosts file writing failed: No space left on device")
