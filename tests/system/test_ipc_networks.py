"""What a client can do to the networks: proxy, traceability log, restart; and what it learns of them."""

import socket

import pytest

from standins.checks import stays_true, wait_for
from standins.ipc_client import ABSENT, IpcClient

CORP, LAB = "corp.example", "lab.example"
SUCCESS = {"success": True}
TRACEABILITY = "save_traceability_logger_config"
TO_FILE = {"target": "file", "path": "/var/my logs", "filename_format": "f" * 100, "max_size": 20}
TO_SYSLOG = {"target": "syslog", "address": "logs.corp", "port": 514, "protocol": "UDP"}
SOCKS = {"ip_address": "127.0.0.1", "port": 1080, "proxy_type": "SOCKS5"}


def refused(reason):
    return {"success": False, "reason": reason}


def start(sandbox, world, *networks):
    """An agent that is logged in to the networks' daemons. Their tenants do not connect."""
    for network in networks:
        manager = network.add_manager(network.identifier[:3])
        name = f"user-{network.identifier[:3]}"
        world.add_user_tenant(name, manager=manager, enabled=False, connection_mode="manual_control_only")
        network.install()
    sandbox.start_agent().wait_until_listening()
    for network in networks:
        network.daemon.wait_for_logins()
    return IpcClient(sandbox).log_in(subscriptions=["network_subscription"])


@pytest.fixture
def client(sandbox, world):
    return start(sandbox, world, world.network)


def test_a_refused_request_gets_its_reason_and_changes_nothing(sandbox, world, client):
    before = sandbox.saved_settings()
    refusals = [
        ("set_proxy", ABSENT, "Missing data field"),
        ("set_proxy", [], "Missing enable field"),
        ("set_proxy", {"enable": "true"}, "Invalid enable field type"),
        ("set_proxy", {"enable": True}, "Could not reach specified proxy"),
        ("save_proxy", ABSENT, "Missing data"),
        ("save_proxy", None, "Missing ip_address field or bad type"),
        ("save_proxy", {**SOCKS, "ip_address": "010.0.0.1"}, "ip_address format is incorrect"),
        ("save_proxy", {**SOCKS, "port": 8080.0}, "Missing port field or bad type"),
        ("save_proxy", {**SOCKS, "port": 65536}, "Invalid port"),
        ("save_proxy", {**SOCKS, "proxy_type": 5}, "Missing proxy_type field or bad type"),
        ("save_proxy", {**SOCKS, "proxy_type": "https"}, "Invalid value for proxy_type"),
        (TRACEABILITY, ABSENT, "missing_data"),
        (TRACEABILITY, {"target": "Console"}, "invalid_target"),
        (TRACEABILITY, {**TO_FILE, "path": "p" * 5001}, "invalid_file_config"),
        (TRACEABILITY, {**TO_FILE, "path": "a\r\nSIGNAL HALT"}, "invalid_file_config"),
        (TRACEABILITY, {**TO_FILE, "max_size": 65536 + 20}, "invalid_file_config"),
        (TRACEABILITY, {**TO_SYSLOG, "address": "log host"}, "invalid_syslog_config"),
        (TRACEABILITY, {**TO_SYSLOG, "protocol": "U" * 11}, "invalid_syslog_config"),
        (TRACEABILITY, {**TO_SYSLOG, "protocol": "udp"}, "invalid_protocol"),
        ("restart_network", ABSENT, "Missing data field"),
        ("restart_network", 7, "Missing network key"),
        ("restart_network", {"network": 42}, "Invalid name type"),
    ]
    for command, data, reason in refusals:
        assert client.call(command, data) == refused(reason), data

    reply = client.call("restart_network", {"network": "../x"})
    assert reply.pop("elapsed_ms") >= 0 and reply == {**refused("network_not_found"), "network": "../x"}
    assert client.call("remove_network", {"network": "x"}) == {"removed": False, "reason": "Network not found"}
    assert client.call("get_proxy") == {"enabled": False, "ip_address": "", "port": -1, "type": "HTTPS"}
    assert sandbox.saved_settings() == before
    assert world.daemon.state.traceability in (None, "console") and world.daemon.starts == 1


def test_a_proxy_change_rewrites_the_rc_file_and_restarts_the_daemon_once(sandbox, world, client):
    def expect(line, restarts):
        assert world.network.rc_file.read_text() == world.network.rc_text() + line
        assert sandbox.services.actions.count(("stop", world.network.service_name)) == restarts
        wait_for(lambda: world.daemon.starts == 1 + restarts, "the restart")

    assert client.call("save_proxy", SOCKS) == SUCCESS
    assert client.call("set_proxy", {"enable": True}) == refused("Could not reach specified proxy")
    expect("", restarts=0)

    with socket.create_server(("127.0.0.1", 1080)), socket.create_server(("127.0.0.1", 3128)):
        assert client.call("set_proxy", {"enable": True}) == SUCCESS
        expect("Socks5Proxy 127.0.0.1:1080", restarts=1)

        reply = client.call("save_proxy", {**SOCKS, "port": 9})
        assert reply == refused("Proxy reachability test failed. Proxy settings not edited.")
        assert sandbox.saved_settings()["Proxy_port"] == 1080

        assert client.call("save_proxy", {**SOCKS, "port": 3128, "proxy_type": "HTTPS"}) == SUCCESS
        expect("HTTPSProxy 127.0.0.1:3128", restarts=2)
    assert client.call("get_proxy") == {"enabled": True, "ip_address": "127.0.0.1", "port": 3128, "type": "HTTPS"}

    assert client.call("set_proxy", {"enable": False}) == SUCCESS
    expect("", restarts=3)


def test_settings_that_cannot_be_saved_keep_their_values(sandbox, world):
    client = start(sandbox, world)
    before = client.call("get_all_settings")
    (sandbox.workspace / "settings.json").unlink()
    (sandbox.workspace / "settings.json").mkdir()

    assert client.call("save_proxy", SOCKS) == refused("filesystem error")
    assert client.call("set_proxy", {"enable": False}) == refused("filesystem error")
    assert client.call(TRACEABILITY, TO_FILE) == refused("saving_error")
    assert client.call("get_all_settings") == before


def test_a_traceability_target_is_stored_once_every_daemon_has_accepted_it(sandbox, world):
    def traceability_settings():
        return {name: value for name, value in sandbox.saved_settings().items() if name.startswith("Traceability")}

    lab = world.add_network(LAB)
    client = start(sandbox, world, world.network, lab)

    assert client.call(TRACEABILITY, TO_FILE) == SUCCESS
    assert world.daemon.state.traceability == lab.daemon.state.traceability == f"file /var/my logs {'f' * 100} 20"
    assert client.call(TRACEABILITY, TO_SYSLOG) == SUCCESS
    assert world.daemon.state.traceability == "syslog logs.corp 514 UDP"
    expected = {
        "Traceability_logger_target": "syslog",
        "Traceability_logger_path": "",
        "Traceability_logger_filename_format": "",
        "Traceability_logger_max_size": 0,
        "Traceability_syslog_server_address": "logs.corp",
        "Traceability_syslog_server_port": 514,
        "Traceability_syslog_server_protocol": "UDP",
    }
    assert traceability_settings() == expected

    world.daemon.ignore("CONFIGURE_TRACEABILITY_LOGGER")
    lab.daemon.answer("CONFIGURE_TRACEABILITY_LOGGER", "552 No\r\n")
    assert client.call(TRACEABILITY, TO_FILE) == {**refused("networks_error_list"), "error_networks": [LAB, CORP]}
    assert traceability_settings() == expected


def test_the_status_follows_what_each_daemon_answers(sandbox, world):
    def statuses():
        networks = client.call("get_networks_status")["networks"]
        return [(each["name"], each["connector_status"], each["network_status"], each["tenants"]) for each in networks]

    lab = world.add_network(LAB)
    client = start(sandbox, world, world.network, lab)
    world.daemon.ignore("getinfo")

    assert client.call("get_darknet_state") == {"state": "working"}
    assert client.call("get_connector_status") == {"state": "running"}
    silent = (CORP, "running", "unknown", ["user-cor"])
    assert statuses() == [(LAB, "running", "working", ["user-lab"]), silent]

    lab.daemon.state.circuits = []
    assert client.call("get_darknet_state") == {"state": "starting"}
    assert statuses() == [(LAB, "running", "error", ["user-lab"]), silent]


def test_a_daemon_that_has_never_run_is_stopped_and_bars_a_traceability_change(sandbox, world):
    world.add_network(LAB).install(start=False)
    world.add_user_tenant("bob", network=LAB, enabled=False, connection_mode="manual_control_only")
    sandbox.services.fail("start")
    client = start(sandbox, world)

    status = {"name": LAB, "connector_status": "stopped", "network_status": "unknown", "tenants": ["bob"]}
    assert client.call("get_networks_status") == {"networks": [status]}
    assert client.call("get_darknet_state") == {"state": "stopped"}
    assert client.call(TRACEABILITY, TO_FILE) == refused("networks_error")


def test_without_networks_everything_is_stopped(sandbox, world):
    client = start(sandbox, world)

    assert client.call("get_darknet_state") == client.call("get_connector_status") == {"state": "stopped"}
    assert client.call("get_networks_status") == {"networks": []}
    assert client.call(TRACEABILITY, {"target": "console"}) == SUCCESS


def test_circuits_and_a_daemon_that_stays_away_are_announced(sandbox, world, client):
    world.daemon.build_circuit()
    assert client.wait_for_event("network_status_event") == {"event": "circuit_built", "network": CORP}
    wait_for(lambda: world.daemon.state.gateway_enabled, "the watch on the gateway")

    sandbox.services.stop(world.network.service_name)
    assert client.wait_for_event("network_status_event") == {"event": "error", "network": CORP}
    # Published right after, but the session may serve a request that comes meanwhile first.
    assert client.wait_for_event("connector_status_event") == {"network": CORP, "state": "error"}
    assert client.call("get_connector_status") == {"state": "stopped"}

    client.events.clear()
    sandbox.services.start(world.network.service_name)
    assert client.wait_for_event("connector_status_event") == {"network": CORP, "state": "running"}


def test_a_restart_is_answered_by_the_first_circuit_or_by_the_time_out(sandbox, world, client):
    def restart(**data):
        reply = client.call("restart_network", {"network": CORP, **data})
        assert reply.pop("network") == CORP
        return reply.pop("elapsed_ms"), reply

    elapsed, reply = restart()
    assert reply == SUCCESS and elapsed >= 3000 and world.daemon.starts == 2

    world.daemon.answer("getinfo", "250-circuit-status=\r\n250 OK\r\n", times=1000)
    elapsed, reply = restart(timeout_ms="+1")
    assert reply == refused("timeout_waiting_circuit") and elapsed >= 4000

    sandbox.services.fail("stop")
    assert restart()[1] == refused("restart_failed")


def test_removing_a_network_only_closes_its_control_connections(world, client):
    for _ in range(2):
        assert client.call("remove_network", {"network": CORP}) == {"removed": True}

    wait_for(lambda: not world.daemon.open_sessions(), "the end of the control connections")
    stays_true(lambda: not world.daemon.open_sessions() and world.daemon.running)
    assert world.network.rc_file.exists()
