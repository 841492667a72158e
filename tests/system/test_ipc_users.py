"""What belongs to one OS user: their MFA prompts, and the tenants that follow their graphical client."""

import pytest

from standins.accounts import Mfa
from standins.cells import Command
from standins.checks import stays_true, wait_for
from standins.ipc_client import ABSENT, IpcClient

AT_LAUNCH = "always_connect_on_agent_launch"
RESTORE = "restore_last_state_on_agent_launch"
SUBSCRIPTIONS = ["authentication_subscription", "services_subscription"]


@pytest.fixture(autouse=True)
def machine(sandbox, world):
    sandbox.add_user("alice")
    sandbox.add_user("bob")
    world.network.install()


def log_in(sandbox, user, kind="cli"):
    return IpcClient(sandbox, user).log_in(kind, SUBSCRIPTIONS)


def send_code(client, code, tenant="work"):
    return client.call("authenticate_with_mfa", {"tenant_name": tenant, "mfa_code": code})


def send_choice(client, choice, tenant="work"):
    return client.call("configure_mfa", {"tenant_name": tenant, "configure_mfa": choice})


def wait_for_status(client, status):
    client.wait_for_event("tenants_event", lambda data: data["tenants"][0]["status"] == status)


def start_with_mfa(sandbox, world, mfa, services=()):
    """Returns the clients of alice, whose tenant is logging in, and of bob."""
    account = world.add_user_tenant("work", services, local_user="alice", connection_mode=AT_LAUNCH)
    account.mfa = mfa
    sandbox.start_agent().wait_until_listening()
    clients = log_in(sandbox, "alice"), log_in(sandbox, "bob")
    clients[0].window = log_in(sandbox, "alice", "gui")
    return clients


def test_only_the_owner_sees_and_answers_the_request_for_a_code(sandbox, world):
    wiki = world.network.add_web_service("wiki.corp")
    alice, bob = start_with_mfa(sandbox, world, Mfa(code="123456"), [wiki])
    wait_for_status(alice, "in progress")
    assert alice.wait_for_event("mfa_authentication_event")["tenant_name"] == "work"

    assert send_code(bob, "123456") == {"will_process_mfa_code": 0, "reason": "Unauthorized user"}
    assert send_choice(bob, 1) == {"success": 0, "reason": "Unauthorized user"}
    assert send_code(alice, "000000") == {"will_process_mfa_code": 1}
    alice.wait_for_event("mfa_authentication_event")
    assert send_code(alice, "123456") == {"will_process_mfa_code": 1}

    wait_for_status(alice, "connected")
    assert world.wait_for_page("http://wiki.corp/") == "Hello from wiki.corp"
    [listed] = alice.call("get_services")["services"]
    assert listed.items() > {"address": "wiki.corp", "virtual_port": 80, "onion_address": wiki.onion}.items()
    assert listed["tenants"] == ["work"]

    late = send_code(alice, "123456")
    assert late == {"will_process_mfa_code": 0, "reason": "No mfa code is expected in the current state"}
    assert len(world.manager.received(Command.AUTH_MFA)) == 2
    assert not [name for name, _ in bob.events_so_far() if name.startswith("mfa")]


def test_a_user_enrols_an_authenticator_and_logs_in_with_it(sandbox, world):
    mfa = Mfa(configured=False, grace_period=300)
    alice, bob = start_with_mfa(sandbox, world, mfa)
    assert alice.wait_for_event("mfa_configuration_event")["grace_period"] == "300"

    assert send_choice(alice, 1) == {"success": 1}
    assert alice.wait_for_event("mfa_configuration_event")["provisioning_uri"] == mfa.uri
    assert send_choice(alice, 2) == {"success": 1}
    alice.wait_for_event("mfa_authentication_event")
    assert send_code(alice, mfa.code) == {"will_process_mfa_code": 1}

    wait_for_status(alice, "connected")
    assert "otpauth" not in str(bob.events_so_far())


def test_the_secret_of_a_tenant_without_owner_reaches_only_administrators(sandbox, world):
    mfa = Mfa(configured=False)
    world.add_user_tenant("work", connection_mode="always_connect_on_system_startup").mfa = mfa
    release = world.manager.hold(Command.AUTH)
    sandbox.start_agent().wait_until_listening()
    administrators = [log_in(sandbox, user) for user in ("root", sandbox.add_user("carol", ["sudo"]))]
    others = [log_in(sandbox, user) for user in ("alice", "bob")]

    release.set()
    for client in administrators:
        assert client.wait_for_event("mfa_configuration_event")["provisioning_uri"] == mfa.uri
    for client in others:
        assert not [name for name, _ in client.events_so_far() if name.startswith("mfa")]


def test_a_refused_mfa_answer_gets_its_reason_and_reaches_no_manager(sandbox, world):
    world.add_user_tenant("work", local_user="alice")
    world.manager.ignore(Command.AUTH)
    sandbox.start_agent().wait_until_listening()
    client = log_in(sandbox, "alice")
    wait_for(lambda: world.manager.received(Command.AUTH), "the start of the login")

    choices = [
        (ABSENT, "Missing data field"),
        ({"tenant_name": "work"}, "Missing field(s)"),
        ({"tenant_name": 1, "configure_mfa": 1}, "Invalid tenant_name field type"),
        ({"tenant_name": "nobody", "configure_mfa": 1}, "Unauthorized user"),
        ({"tenant_name": "work", "configure_mfa": True}, "Invalid configure_mfa field type"),
        ({"tenant_name": "work", "configure_mfa": 258}, "Invalid configure_mfa field type"),
        ({"tenant_name": "work", "configure_mfa": 1}, "Mfa cannot be configured in the current state"),
    ]
    for data, reason in choices:
        assert client.call("configure_mfa", data) == {"success": 0, "reason": reason}, data
    codes = [
        (ABSENT, "Missing data field"),
        ([], "Invalid parameters"),
        ({"tenant_name": "work", "mfa_code": 123456}, "Invalid parameters type"),
        ({"tenant_name": "work", "mfa_code": "1" * 31}, "Mfa code bad formatted"),
        ({"tenant_name": "work", "mfa_code": "12\x0034"}, "Mfa code bad formatted"),
        ({"tenant_name": "work", "mfa_code": "1" * 30}, "No mfa code is expected in the current state"),
    ]
    for data, reason in codes:
        assert client.call("authenticate_with_mfa", data) == {"will_process_mfa_code": 0, "reason": reason}, data

    assert world.manager.received(Command.CONF_MFA) == world.manager.received(Command.AUTH_MFA) == []


def test_the_first_user_to_act_on_an_unclaimed_tenant_keeps_it(sandbox, world):
    world.add_user_tenant("work", enabled=False, connection_mode="manual_control_only")
    sandbox.start_agent().wait_until_listening()

    assert send_code(log_in(sandbox, "alice"), "1")["reason"] != "Unauthorized user"

    assert world.saved_tenant("work")["local_user"] == "alice"
    for user in ("bob", "root"):
        assert send_code(log_in(sandbox, user), "1")["reason"] == "Unauthorized user"


def test_tenants_follow_their_owners_graphical_client_by_their_mode(sandbox, world):
    def enabled():
        return {name for name in tenants if world.saved_tenant(name)["enabled"]}

    tenants = {
        "launch": {"connection_mode": AT_LAUNCH},
        "wanted": {"connection_mode": RESTORE, "desired_connected": True},
        "unwanted": {"connection_mode": RESTORE, "desired_connected": False},
        "boot": {"connection_mode": "always_connect_on_system_startup"},
        "manual": {"connection_mode": "manual_control_only", "enabled": False},
        "bobs": {"connection_mode": AT_LAUNCH, "local_user": "bob"},
    }
    accounts = {
        name: world.add_user_tenant(name, manager=world.network.add_manager(name), **{"local_user": "alice", **keys})
        for name, keys in tenants.items()
    }
    sandbox.start_agent().wait_until_listening()
    watcher = log_in(sandbox, "alice")
    accounts["boot"].wait_for_session()
    assert enabled() == {"boot"}

    window = log_in(sandbox, "alice", "gui")
    sessions = [accounts[name].wait_for_session() for name in ("launch", "wanted")]
    wait_for(lambda: enabled() == {"boot", "launch", "wanted"}, "the saved state")

    watcher.events_so_far().clear()
    window.close()
    wait_for(lambda: enabled() == {"boot"} and not any(session.is_open for session in sessions), "the disconnection")
    wait_for_status(watcher, "disconnected")
    assert world.saved_tenant("wanted")["desired_connected"] is True


def test_a_client_that_restarts_quickly_keeps_its_tenants(sandbox, world):
    names = ["one", "two", "three"]
    accounts = [
        world.add_user_tenant(
            name, manager=world.network.add_manager(name), local_user="alice", connection_mode=AT_LAUNCH
        )
        for name in names
    ]
    sandbox.start_agent().wait_until_listening()
    window = log_in(sandbox, "alice", "gui")

    for _ in range(5):
        successor = IpcClient(sandbox, "alice")
        for account in accounts:
            account.wait_for_session()
        window.close()
        while not successor.try_to_log_in("gui")["connected"]:
            pass
        window = successor

    def all_connected():
        is_saved = all(world.saved_tenant(name)["enabled"] for name in names)
        return is_saved and all(account.synchronised_sessions() for account in accounts)

    wait_for(all_connected, "the tenants' connections")
    stays_true(all_connected)
