"""A user tenant is connected only while the machine is outside its organisation's network."""

import time

from standins.accounts import rule
from standins.checks import stays_true, wait_for
from standins.services import echo
from standins.sockets import Listener

OFFICE = ("192.0.2.10", 445)
CHECK = {
    "check_type": "tcp_service",
    "domain_name": None,
    "ipv4": OFFICE[0],
    "port": OFFICE[1],
    "timeout": 1,
}
CHANGE = "Detected network configuration change"
# The watcher drops a change that comes sooner after the last.
QUIET_SECONDS = 5


def change_address(sandbox, verb):
    sandbox.run("ip", "address", verb, f"{OFFICE[0]}/32", "dev", "lo")


def test_the_managers_checks_are_saved_and_run_again_when_an_interface_changes(sandbox, world):
    wiki = world.network.add_web_service("wiki.corp")
    alice = world.add_user_tenant("alice", services=[wiki])
    alice.rules = {"SmartSwitch": rule(additional_data=[CHECK])}
    agent = sandbox.start_agent()
    session = alice.wait_for_session()
    wait_for(lambda: "wiki.corp" in sandbox.hosts())
    wait_for(lambda: world.saved_tenant("alice").get("smart_switch") == [CHECK])

    agent.wait_for_log(CHANGE)
    time.sleep(QUIET_SECONDS)
    change_address(sandbox, "add")
    Listener(OFFICE, echo)

    session.wait_until_closed()
    wait_for(lambda: "wiki.corp" not in sandbox.hosts() and not world.daemon.state.private_keys)
    wait_for(lambda: world.saved_tenant("alice")["enabled"] is False)

    agent.wait_for_log(CHANGE, count=2)
    time.sleep(QUIET_SECONDS)
    change_address(sandbox, "del")

    assert world.wait_for_page("http://wiki.corp/") == "Hello from wiki.corp"
    wait_for(lambda: world.saved_tenant("alice")["enabled"] is True)


def test_the_last_check_decides_and_leaves_one_working_connection(sandbox, world):
    """Each run disconnects the tenant and at once connects it again."""
    change_address(sandbox, "add")
    Listener(OFFICE, echo)
    checks = [CHECK, {**CHECK, "port": OFFICE[1] + 1}]
    wiki = world.network.add_web_service("wiki.corp")
    alice = world.add_user_tenant("alice", services=[wiki], smart_switch=checks)
    alice.rules = {"SmartSwitch": rule(additional_data=checks)}
    world.network.install()

    agent = sandbox.start_agent()
    agent.wait_for_log("TcpReachability failed", count=2)

    assert world.wait_for_page("http://wiki.corp/") == "Hello from wiki.corp"
    wait_for(lambda: world.daemon.state.private_keys)
    stays_true(lambda: "wiki.corp" in sandbox.hosts() and world.daemon.state.private_keys)
    assert len(alice.synchronised_sessions()) == 1


def test_checks_wait_for_the_graphical_client_in_a_mode_that_follows_it(sandbox, world):
    alice = world.add_user_tenant(
        "alice",
        smart_switch=[CHECK],
        connection_mode="always_connect_on_agent_launch",
        enabled=False,
    )
    world.network.install()

    agent = sandbox.start_agent().wait_until_listening()
    agent.wait_for_log(CHANGE)

    stays_true(lambda: not agent.log_lines("Testing connection") and not alice.sessions, seconds=3)
