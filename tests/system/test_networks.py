"""Networks from their DNS records to a running daemon, and that daemon's control port."""

import contextlib
import os
import re
import socket
import stat
import time
from pathlib import Path

import pytest

from standins.checks import stays_true, wait_for
from standins.ipc_client import IpcClient

STARTED = "Finished Networks handler initialisation."
CORP = "corp.example"
ONION = "o" * 56 + ".onion"
# How long the agent waits for the daemon's answer, and then for its next attempt to connect.
ANSWER_LIMIT = 30
RECONNECTION = 3


def start_agent(sandbox, world):
    """The real agent, with a tenant that needs the network but does not connect."""
    world.add_user_tenant("alice", enabled=False, connection_mode="manual_control_only")
    return sandbox.start_agent()


def start_driver(sandbox):
    driver = sandbox.start_built("tests/networks_driver")
    driver.wait_for_log(STARTED)
    return driver


def outcome(driver, line, count=1, **timeout):
    return driver.wait_for_log(f"{line} => ", count, **timeout).partition(" => ")[2].strip()


def run(driver, line):
    earlier = len(driver.log_lines(f"{line} => "))
    driver.send_line(line)
    return outcome(driver, line, earlier + 1)


def commands(daemon):
    """Without the one that the agent repeats until the daemon listens on the TUN address."""
    return [line for line in daemon.commands if line != "ENABLE_ZOLVANE_GATEWAY"]


def is_gone(sandbox, network):
    return not network.folder.exists() and not sandbox.services.is_installed(network.service_name)


@pytest.fixture
def driver(sandbox, world):
    """Logged in to a running daemon, with nothing in its queue or on the daemon's record."""
    world.network.install()
    driver = start_driver(sandbox)
    world.daemon.wait_for_logins()
    world.daemon.wait_for_command("getinfo")
    assert run(driver, "circuits") == "3"
    world.daemon.commands.clear()
    return driver


@pytest.mark.parametrize("workspace_name", ["work space"])
@pytest.mark.parametrize(
    "manager, installed",
    [("systemd", None), ("openrc", None), ("openrc", ["systemd", "openrc"])],
    ids=["systemd", "openrc", "openrc with systemctl"],
)
def test_a_tenants_missing_network_is_made_and_an_unused_one_removed(
    sandbox, world, manager, installed
):
    sandbox.services.use(manager, installed)
    network, unused = world.network, world.add_network("old.example")
    unused.install()
    # Unsorted, among the records of others, in two strings, and too much for one datagram.
    network.records += [f"DirServer orport={n} v3ident={'C' * 40} 192.0.2.2:1 F" for n in range(30)]
    first, *others = network.records
    sandbox.dns.set_txt(CORP, [*others, "v=spf1 -all", [first[:15], first[15:]]])

    start_agent(sandbox, world)

    world.daemon.wait_for_logins()
    assert network.rc_file.read_text() == network.rc_text()
    assert stat.S_IMODE((network.folder / "secrets").stat().st_mode) == 0o700
    assert network.service_name in sandbox.services.enabled
    wait_for(lambda: is_gone(sandbox, unused), "the removal of the unused network")
    assert not unused.daemon.running and world.daemon.starts == 1
    if manager == "systemd":
        sandbox.run("systemd-analyze", "verify", sandbox.services.file_of(network.service_name))
    else:
        assert not [call for call in sandbox.services.calls if call[0] == "systemctl"]


def test_bad_records_leave_an_existing_rc_file_alone(sandbox, world):
    world.network.install()
    before = world.network.rc_file.read_text()
    two_lines = "DirServer orport=1 v3ident=A 10.0.0.1:1\nF"
    sandbox.dns.set_txt(CORP, [*world.network.records, two_lines])

    agent = start_agent(sandbox, world)

    agent.wait_for_log(STARTED)
    assert agent.log_lines(f"Invalid TXT configuration for {CORP}.")
    assert world.network.rc_file.read_text() == before
    assert world.daemon.starts == 1


def test_bad_records_leave_nothing_of_a_new_network(sandbox, world):
    sandbox.dns.set_txt(CORP, ["ZolvaneCNCertificate other.example"])

    agent = start_agent(sandbox, world)

    # The start-up tries twice.
    agent.wait_for_log(f"Failed to add network {CORP}: Could not add network {CORP}", count=2)
    assert is_gone(sandbox, world.network)


def test_an_rc_file_that_the_full_file_system_cannot_hold_is_named(sandbox, world):
    networks = sandbox.workspace / "networks"
    networks.mkdir(exist_ok=True)
    sandbox.run("mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", networks)
    with contextlib.suppress(OSError), open(networks / "filler", "wb", buffering=0) as filler:
        while filler.write(b"x" * 512):
            pass
    driver = start_driver(sandbox)

    run(driver, "add corp.example")

    written = f"ERROR.* Unable to write file content of network configuration file for {CORP}: No space left"
    assert driver.log_lines(re.compile(written))
    assert not driver.log_lines("Unable to create file configuration")


@pytest.mark.parametrize("servers", ["nameserver ::1\n", "nameserver 127.0.0.2\n", None])
def test_an_unusable_resolver_configuration_falls_back(sandbox, world, servers):
    world.network.install()
    Path("/etc/resolv.conf").unlink()
    if servers:
        Path("/etc/resolv.conf").write_text(servers)
    with socket.socket(type=socket.SOCK_DGRAM) as silent_server:
        silent_server.bind(("127.0.0.2", 53))
        driver = start_driver(sandbox)

    # The fallback resolvers are out of the sandbox's reach.
    assert driver.log_lines(f"Resolving TXT DNS of {CORP} with default DNS configuration...")
    assert driver.log_lines(f"No impact for network configuration file of {CORP}")
    assert world.network.rc_file.read_text() == world.network.rc_text()


def test_a_wrong_server_hash_gets_no_proof_until_the_daemon_starts_again(sandbox, world):
    world.daemon.wrong_server_hash = True
    world.network.install()
    agent = start_agent(sandbox, world)

    agent.wait_for_log("SAFECOOKIE server hash verification failed", count=2)
    wait_for(lambda: not world.daemon.open_sessions(), "the end of both connections")
    assert [len(session.lines) for session in world.daemon.sessions] == [1, 1]

    world.daemon.wrong_server_hash = False
    world.daemon.restart()
    world.daemon.wait_for_logins()


def test_both_logins_come_back_after_the_daemon_moves(sandbox, world):
    world.daemon.byte_by_byte = True
    world.network.install()
    agent = start_agent(sandbox, world)
    world.daemon.wait_for_logins()
    old_address = f"Trying to connect to 44.10.0.1:{world.daemon.network_port}"

    world.network.kill_daemon()

    wait_for(lambda: world.daemon.starts == 2, "the daemon's return")
    agent.wait_for_log(f"Connection established to 127.0.0.1:{world.daemon.network_port}")
    attempts = len(agent.log_lines(old_address))
    world.daemon.wait_for_logins()
    agent.wait_for_log(f"Connection established to 44.10.0.1:{world.daemon.network_port}")
    stays_true(lambda: len(agent.log_lines(old_address)) == attempts, "the old port is left alone")


@pytest.mark.parametrize("port", [514, 65536 + 514])
def test_the_stored_traceability_target_is_sent_unless_out_of_range(sandbox, world, port):
    sandbox.write_settings(
        Traceability_logger_target="syslog",
        Traceability_syslog_server_address="10.0.0.5",
        Traceability_syslog_server_port=port,
        Traceability_logger_max_size=-1,
    )
    world.network.install()

    agent = start_agent(sandbox, world)

    if port == 514:
        assert world.daemon.wait_for_command("CONFIGURE").endswith(" syslog 10.0.0.5 514 TCP")
    else:
        agent.wait_for_log("Traceability_syslog_server_port is out of range")
        world.daemon.wait_for_logins()
        stays_true(lambda: not world.daemon.commands_like("CONFIGURE"))


def test_circuits_and_new_ports_are_published(driver, world):
    number = world.daemon.build_circuit()
    driver.wait_for_log(f"circuit {number} of {CORP}")
    assert run(driver, f"info {CORP}") == "true"
    assert run(driver, "info other.example") == "false"

    old_port = world.daemon.network_port
    world.daemon.restart()
    driver.wait_for_log(f"port of {CORP}: {old_port} to {world.daemon.network_port}")

    driver.send_line(f"delete {CORP}")
    driver.wait_for_log(f"port of {CORP}: {world.daemon.network_port} to 0")


def test_a_cut_in_the_second_of_three_replies_gives_each_command_its_own(driver, world):
    world.daemon.state.circuits = [1, 552]
    release = world.daemon.hold("CONFIGURE")
    # After the first circuit's line, which a reply that is continued would count twice.
    world.daemon.cut_reply("getinfo", after_bytes=90)
    world.daemon.answer("CONFIGURE_TRACEABILITY_LOGGER file /third", "552 No\r\n")

    for line in ("trace /first", "circuits", "trace /third"):
        driver.send_line(line)
    driver.wait_for_log("Added new control command CONFIGURE_TRACEABILITY_LOGGER file /third")
    release.set()

    assert outcome(driver, "trace /third") == "false"
    assert outcome(driver, "circuits", count=2) == "2"
    assert outcome(driver, "trace /first") == "true"
    world.daemon.wait_for_command("getinfo", count=3)
    assert commands(world.daemon) == [
        "CONFIGURE_TRACEABILITY_LOGGER file /first %F %T 10",
        *["getinfo circuit-status"] * 2,
        "CONFIGURE_TRACEABILITY_LOGGER file /third %F %T 10",
        "getinfo circuit-status",
    ]


def test_a_command_left_unanswered_costs_one_reconnection_and_no_more(driver, world):
    trace = "CONFIGURE_TRACEABILITY_LOGGER file /first %F %T 10"
    world.daemon.ignore("CONFIGURE", times=1)
    driver.send_line("trace /first")
    world.daemon.wait_for_command("CONFIGURE")
    unanswered = time.monotonic()
    driver.send_line("circuits")

    # The driver's fixture has asked for them once.
    assert outcome(driver, "circuits", count=2, timeout=ANSWER_LIMIT + RECONNECTION + 10) == "3"
    assert ANSWER_LIMIT <= time.monotonic() - unanswered <= ANSWER_LIMIT + RECONNECTION + 3
    assert outcome(driver, "trace /first") == "true"
    assert driver.log_lines(f"No answer to {trace} within {ANSWER_LIMIT} s")
    assert len(world.daemon.command_logins()) == 2
    world.daemon.wait_for_command("getinfo", count=2)
    assert commands(world.daemon) == [trace, trace, *["getinfo circuit-status"] * 2]


@pytest.mark.time_limit(2 * (ANSWER_LIMIT + RECONNECTION) + 60)
def test_a_command_never_answered_is_dropped_after_its_second_connection(driver, world):
    trace = "CONFIGURE_TRACEABILITY_LOGGER file /first %F %T 10"
    world.daemon.ignore("CONFIGURE")
    driver.send_line("trace /first")
    world.daemon.wait_for_command("CONFIGURE")
    unanswered = time.monotonic()
    driver.send_line("circuits")

    served_by = 2 * (ANSWER_LIMIT + RECONNECTION)
    assert outcome(driver, "circuits", count=2, timeout=served_by + 15) == "3"
    assert time.monotonic() - unanswered <= served_by + 5
    assert outcome(driver, "trace /first") == "closed"
    assert len(driver.log_lines(f"No answer to {trace} within {ANSWER_LIMIT} s")) == 2
    dropped = f"The daemon of network {CORP} has left {trace} unanswered on two connections. Dropping it."
    assert driver.log_lines(re.compile(f"ERROR .*{re.escape(dropped)}"))
    assert len(world.daemon.command_logins()) == 3
    # The count that was asked for, and the last login's own: the one before it is restated.
    world.daemon.wait_for_command("getinfo", count=2)
    assert commands(world.daemon) == [trace, trace, *["getinfo circuit-status"] * 2]


@pytest.mark.time_limit(180)
def test_a_daemon_that_answers_nothing_gets_one_resynchronisation_at_a_time(sandbox, world):
    """Ten lost connections later, the resynchronisations that their logins queued are not all sent."""
    world.network.install()
    agent = start_agent(sandbox, world)
    world.daemon.wait_for_logins()
    audit = "DISABLE_ZOLVANE_AUTHENTICATION"
    world.daemon.wait_for_command(audit)
    world.daemon.ignore()

    for logins in range(2, 13):
        if logins == 12:
            # A daemon that answered nothing is given again what it left unanswered once it has restarted.
            world.daemon.behave()
            world.daemon.restart()
        else:
            world.daemon.drop_connections()
        wait_for(lambda: len(world.daemon.command_logins()) == logins, f"login {logins}, and a command after it")

    # Each login's replay ends with the audit: once the last is queued, a command queued after it comes after them all.
    agent.wait_for_log(f"Added new control command {audit}", count=12)
    marker = queue_audit_switch(sandbox)
    wait_for(lambda: marker in world.daemon.command_logins()[-1].lines, "the command queued after the replay")
    # Besides the command written before the login; none if it was still unsent when the audit was switched on.
    assert world.daemon.command_logins()[-1].lines[3:].count(audit) <= 1
    assert agent.log_lines("unanswered on two connections. Dropping it.")


def queue_audit_switch(sandbox):
    """Turns the audit on, which queues a command behind all that is queued; returns that command."""
    assert IpcClient(sandbox).log_in().call("set_authentication_audit", {"enable": 1}) == {"success": 1}
    return "ENABLE_ZOLVANE_AUTHENTICATION"


@pytest.mark.time_limit(3 * (ANSWER_LIMIT + RECONNECTION) + 60)
def test_a_command_that_the_daemon_never_answers_holds_up_nothing_behind_it(sandbox, world):
    """Every resynchronisation sends the gateway, which this daemon never answers; the audit behind it arrives."""
    gateway, audit = "ENABLE_ZOLVANE_GATEWAY", "DISABLE_ZOLVANE_AUTHENTICATION"
    world.daemon.ignore(gateway)
    world.network.install()
    agent = start_agent(sandbox, world)

    # Written on two connections, then dropped; the next login's copy is not written.
    agent.wait_for_log(f"has left {gateway} unanswered on two connections. Dropping it.", timeout=3 * ANSWER_LIMIT)
    wait_for(lambda: audit in world.daemon.command_logins()[-1].lines, "the audit", timeout=ANSWER_LIMIT)
    lines = world.daemon.command_logins()[-1].lines
    assert gateway not in lines or lines.index(audit) < lines.index(gateway)
    # And it costs no further login: its copies are not written for a while.
    logins = len(world.daemon.command_logins())
    stays_true(lambda: len(world.daemon.command_logins()) == logins, "no login", seconds=ANSWER_LIMIT + 2 * RECONNECTION)
    assert agent.log_lines(f"Not sending {gateway}: the daemon of network {CORP} has left it unanswered.")


@pytest.mark.time_limit(ANSWER_LIMIT + 60)
@pytest.mark.parametrize(
    "step, refusal, events_record, left_open",
    [
        ("authchallenge", "250 AUTHCHALLENGE SERVERHASH=00\r\n", "Control events ", 1),
        ("AUTHENTICATE", "515 Authentication failed\r\n", "Control events SAFECOOKIE authentication failed", 1),
        ("AUTHENTICATE", b"\xff\r\n", "Unable to convert control events authentication response to utf-8", 2),
    ],
    ids=["challenge", "proof", "unreadable"],
)
def test_a_refused_login_waits_without_a_limit(sandbox, world, step, refusal, events_record, left_open):
    """The commands connection stays open; so does the events connection, unless it ends on the refusal."""
    world.daemon.answer(step, refusal, times=2)
    world.network.install()
    driver = start_driver(sandbox)

    driver.wait_for_log(events_record)
    wait_for(lambda: len(world.daemon.open_sessions()) == left_open, "the end of the events connection")
    waiting = world.daemon.open_sessions()
    stays_true(lambda: all(s.is_open for s in waiting), "the refused connections", seconds=ANSWER_LIMIT + 5)
    assert not driver.log_lines("No answer to")
    assert len(world.daemon.sessions) == 2


@pytest.mark.time_limit(ANSWER_LIMIT + 60)
def test_a_reply_handled_slowly_costs_the_next_command_no_reconnection(driver, world):
    handling = ANSWER_LIMIT + 10
    run(driver, f"slow {handling}")
    driver.wait_for_log(f"handling a reply for {handling} s")
    # Due while the connection's task is still busy with the reply before.
    driver.send_line("circuits")

    assert outcome(driver, "circuits", count=2, timeout=handling + 10) == "3"
    assert not driver.log_lines("No answer to")
    assert len(world.daemon.command_logins()) == 1


@pytest.mark.time_limit(ANSWER_LIMIT + 60)
def test_an_events_login_left_unanswered_is_made_again(sandbox, world):
    world.daemon.ignore("setevents", times=1)
    world.network.install()
    driver = start_driver(sandbox)

    driver.wait_for_log(f"No answer to setevents CIRC within {ANSWER_LIMIT} s", timeout=ANSWER_LIMIT + 10)
    world.daemon.wait_for_logins()
    number = world.daemon.build_circuit()
    driver.wait_for_log(f"circuit {number} of {CORP}")


def test_every_word_reaches_the_daemon_and_no_private_key_the_log(driver, world):
    # One burst at a time: the first command is written at once, and of the rest an unsent one gives way to a later one
    # that says at least as much.
    run(driver, "words alice")
    world.daemon.wait_for_command("DISABLE_ZOLVANE_AUTHENTICATION")
    run(driver, "words alice smith")
    world.daemon.wait_for_command("DISABLE_ZOLVANE_AUTHENTICATION", 2)
    assert run(driver, "circuits") == "3"

    every_word = [
        f"ADD_ZOLVANE_PUB_KEY {ONION} org alice {'P' * 43}= -5",
        f"DEL_ZOLVANE_PUB_KEY {ONION} org alice",
        f"DEL_ZOLVANE_PUB_KEY_ONION {ONION}",
        "CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG 6",
        f"CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG {ONION} 7",
        f"ADD_ZOLVANE_PRIV_KEY {ONION} org alice {'S' * 43}= 8",
        "CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG 9",
        "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice 10",
        "SETCONF Socks5Proxy=10.0.0.1:1080",
        "ENABLE_ZOLVANE_AUTHENTICATION",
        "DISABLE_ZOLVANE_AUTHENTICATION",
    ]
    without_a_name = [line for line in every_word if "alice" not in line]
    gave_way = {f"DEL_ZOLVANE_PUB_KEY {ONION} org alice", "ENABLE_ZOLVANE_AUTHENTICATION"}
    first = [every_word[0], *(line for line in every_word[1:] if line not in gave_way)]
    second = [without_a_name[0], *(line for line in without_a_name[1:] if line not in gave_way)]
    assert commands(world.daemon) == [*first, *second, "getinfo circuit-status"]
    assert "SSSS" not in driver.log()


def test_an_onion_service_keeps_its_address_when_it_moves(driver, world):
    assert run(driver, "publish 10.0.0.1") == "ok"
    driver.wait_for_log("published ")
    [(address, service)] = world.daemon.state.onion_services.items()

    assert run(driver, "publish 10.0.0.2 Flags=x").startswith("Refused ADD_ONION")
    assert run(driver, "publish 10.0.0.2") == "ok"

    driver.wait_for_log(f"published {address}", count=2)
    # The agent made the key, and the address with it.
    assert commands(world.daemon) == [
        f"ADD_ONION ED25519-V3:{service.key} Flags=Detach Port=80,10.0.0.1:8080",
        f"DEL_ONION {address.removesuffix('.onion')}",
        f"ADD_ONION ED25519-V3:{service.key} Flags=Detach Port=80,10.0.0.2:8080",
    ]
    assert service.key[:20] not in driver.log()


def test_a_refused_deletion_still_publishes_the_new_onion_service(driver, world):
    run(driver, "previous old onion.onion")
    assert run(driver, "publish 10.0.0.1") == "ok"

    driver.wait_for_log("published ")
    assert driver.log_lines("Refused DEL_ONION command")
    [(_, service)] = world.daemon.state.onion_services.items()
    assert commands(world.daemon) == [f"ADD_ONION ED25519-V3:{service.key} Flags=Detach Port=80,10.0.0.1:8080"]


def test_a_name_that_is_no_text_below_a_network_folder_is_reported_and_followed_no_further(driver, world):
    odd = world.network.folder / os.fsdecode(b"\xff")
    odd.mkdir()
    driver.wait_for_log(re.compile("ERROR.* Unable to convert path produced by the folder watcher$"))

    (odd / "network.port").write_text("9050")

    driver.wait_for_log(re.compile("ERROR.* Unable to retrieve identifier when handling watching event$"))
    assert not driver.log_lines("network.port file has been")
    assert not driver.log_lines("Cannot find network")


def test_the_proxy_switch_restarts_a_daemon_only_when_its_file_changes(sandbox, world):
    sandbox.write_settings(Proxy_type="SOCKS5", Proxy_ip_address="10.0.0.1", Proxy_port=1080)
    world.network.install()
    driver = start_driver(sandbox)

    assert run(driver, "proxy on") == run(driver, "proxy on") == "ok"

    expected = world.network.rc_text() + "Socks5Proxy 10.0.0.1:1080"
    assert world.network.rc_file.read_text() == expected
    assert sandbox.services.actions.count(("stop", world.network.service_name)) == 1
    wait_for(lambda: world.daemon.starts == 2, "the restart")


def test_a_missing_secrets_folder_is_made_and_the_daemon_restarted(sandbox, world):
    world.network.install(start=False)
    (world.network.folder / "secrets").rmdir()

    start_driver(sandbox)

    assert ("stop", world.network.service_name) in sandbox.services.actions
    assert stat.S_IMODE((world.network.folder / "secrets").stat().st_mode) == 0o700
    world.daemon.wait_for_logins()


def test_a_daemon_that_does_not_start_is_tried_once_more(sandbox, world):
    driver = start_driver(sandbox)

    sandbox.services.fail("start", times=2)
    assert run(driver, f"add {CORP}") == f"Could not add network {CORP}"
    assert is_gone(sandbox, world.network)

    sandbox.services.fail("start", times=1)
    assert run(driver, f"add {CORP}") == "ok"
    world.daemon.wait_for_logins()


def test_a_configured_folder_outlives_a_failed_add_and_is_adopted_with_its_ports(sandbox, world):
    driver = start_driver(sandbox)
    world.network.install(start=False)
    sandbox.services.fail("start")

    assert run(driver, f"add {CORP}") == f"Could not add network {CORP}"
    assert world.network.rc_file.exists()

    world.daemon.start()
    assert run(driver, f"add {CORP}") == "ok"
    driver.wait_for_log(f"port of {CORP}: 0 to {world.daemon.network_port}")
    world.daemon.wait_for_logins()


def test_an_add_waits_for_a_deletion_which_drops_the_waiting_commands(driver, world):
    world.daemon.ignore("getinfo", times=1)
    driver.send_line("circuits")
    world.daemon.wait_for_command("getinfo")

    driver.send_line(f"delete {CORP}")
    assert run(driver, f"add {CORP}") == "ok"

    assert outcome(driver, "circuits", count=2) == "closed"
    assert outcome(driver, f"delete {CORP}") == "ok"
    world.daemon.wait_for_logins()
    assert world.network.rc_file.exists() and world.daemon.starts == 2


def test_a_network_that_comes_into_use_during_a_clean_up_stays(sandbox, world):
    earlier = world.add_network("a.example")
    earlier.install()
    world.network.install()
    driver = start_driver(sandbox)

    driver.send_line("prune")
    driver.send_line(f"use {CORP}")
    assert outcome(driver, "prune") == "ok"
    assert is_gone(sandbox, earlier) and world.daemon.running

    run(driver, "release")
    run(driver, "prune")
    assert is_gone(sandbox, world.network)
