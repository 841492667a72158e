"""Which tenants connect when the agent starts, and what their files say afterwards."""

import re
import threading

import pytest

from standins.checks import stays_true, wait_for

AT_STARTUP = "always_connect_on_system_startup"

# The mode, `enabled` in the file, and whether the tenant connects.
USERS = {
    "startup": (AT_STARTUP, False, True),
    "with_client": ("always_connect_on_agent_launch", True, False),
    "restored": ("restore_last_state_on_agent_launch", True, False),
    "without_mode": (None, True, False),
    "manual_on": ("manual_control_only", True, True),
    "manual_off": ("manual_control_only", False, False),
}


def is_enabled(world, account):
    return world.saved_tenant(account.name)["enabled"]


@pytest.mark.parametrize("daemon_runs", [True, False], ids=["known network", "new network"])
def test_each_tenant_starts_as_its_mode_says(sandbox, world, daemon_runs):
    connects = {}
    for name, (mode, enabled, expected) in USERS.items():
        user = world.add_user_tenant(
            name,
            manager=world.network.add_manager(),
            connection_mode=mode,
            enabled=enabled,
            desired_connected=True,
        )
        connects[user] = expected
    for name, enabled in {"service_on": True, "service_off": False}.items():
        connects[world.add_service_tenant(name, enabled=enabled)] = enabled
    if daemon_runs:
        world.network.install()

    sandbox.start_agent().wait_until_listening()

    left_off = [account for account, expected in connects.items() if not expected]
    for account in connects.keys() - left_off:
        account.wait_for_session()
    stays_true(lambda: not any(account.synchronised_sessions() for account in left_off))
    assert not any(is_enabled(world, account) for account in left_off)


def test_only_one_user_of_a_manager_connects(sandbox, world):
    users = [world.add_user_tenant(name) for name in ("alice", "bob")]
    world.network.install()

    sandbox.start_agent().wait_until_listening()

    off, on = sorted(users, key=lambda user: is_enabled(world, user))
    on.wait_for_session()
    assert not is_enabled(world, off) and not off.sessions


def test_a_tenant_follows_the_daemon_to_its_new_port_unless_it_is_off(sandbox, world):
    alice = world.add_user_tenant("alice")
    bob = world.add_user_tenant(
        "bob",
        manager=world.network.add_manager(),
        connection_mode="manual_control_only",
        enabled=False,
    )
    agent = sandbox.start_agent()
    first = alice.wait_for_session()

    world.network.kill_daemon()

    wait_for(lambda: set(alice.synchronised_sessions()) - {first}, "a new session")
    agent.wait_for_log("Tenant bob is using network corp.example and the gateway port has changed")
    stays_true(lambda: len(alice.synchronised_sessions()) == 1 and not bob.sessions)


def test_a_port_that_changes_between_loading_and_launch_is_followed(sandbox, world, monkeypatch):
    alice = world.add_user_tenant("alice")
    world.network.install()
    # The launch waits for bob's network, which is added after the tenants are loaded.
    other = world.add_network("other.example")
    world.add_user_tenant("bob", manager=other.add_manager())
    start, port_is_known = sandbox.services.start, threading.Event()

    def start_other_network_late(service):
        if service == other.service_name:
            port_is_known.wait(timeout=60)
        start(service)

    monkeypatch.setattr(sandbox.services, "start", start_other_network_late)
    agent = sandbox.start_agent()
    agent.wait_for_log("Successfully configured connection for tenant alice")

    world.daemon.restart()
    agent.wait_for_log(f"=> Some({world.daemon.network_port}))")
    port_is_known.set()

    alice.wait_for_session()


def test_the_late_end_of_an_old_connection_takes_nothing_from_the_new_one(sandbox, world):
    """A connection whose peer has hung up ends only after a pause, in which the next logs in."""
    world.add_user_tenant("alice", services=[world.network.add_web_service("wiki.corp")])
    agent = sandbox.start_agent()
    world.wait_for_page("http://wiki.corp/")
    stop = re.compile(f"Stop connection signal .* 127.0.0.1:{world.daemon.network_port}")
    earlier_stops = len(agent.log_lines(stop))

    world.network.kill_daemon()

    # The daemon's port is watched by one more connection, which ends at once.
    agent.wait_for_log(stop, count=earlier_stops + 2)
    assert world.wait_for_page("http://wiki.corp/") == "Hello from wiki.corp"
    wait_for(lambda: world.daemon.state.private_keys)
    stays_true(lambda: "wiki.corp" in sandbox.hosts() and world.daemon.state.private_keys)
