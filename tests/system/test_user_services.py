"""A user tenant in the real binary: what is reachable follows the manager, whatever goes away."""

import dataclasses
import json
import socket

import pytest

from standins.cells import Command
from standins.checks import stays_true, wait_for
from standins.ipc_client import IpcClient


@pytest.fixture
def wiki(world):
    return world.network.add_web_service("wiki.corp", "10.1.0.1")


@pytest.fixture
def mail(world):
    return world.network.add_web_service("mail.corp", "10.1.0.2")


def names(sandbox):
    return {name for name in sandbox.hosts() if name.endswith(".corp")}


def routes(sandbox):
    return {route for route in sandbox.routes() if route.startswith("10.")}


def hosts_writes(sandbox):
    return len(sandbox.programs[-1].log_lines("Hosts file written successfully"))


def keys(world):
    return sorted(name.onion for name in world.daemon.state.private_keys)


def wait_for_exactly(sandbox, world, *services):
    """Waits until the machine and the daemon know these services and no others."""
    expected = {name for service in services for name in service.names}
    wait_for(lambda: names(sandbox) | routes(sandbox) == expected, f"exactly {expected}")
    onions = sorted(service.onion for service in services)
    wait_for(lambda: keys(world) == onions, "exactly their keys")


def listen(sandbox, agent, subscription="services_subscription"):
    agent.wait_until_listening()
    return IpcClient(sandbox).log_in(subscriptions=[subscription])


def start_and_listen(sandbox, world, held=Command.VERSION, **options):
    """A client that has missed nothing from the manager's answer to `held` on."""
    release = world.manager.hold(held)
    client = listen(sandbox, sandbox.start_agent(), **options)
    release.set()
    return client


def changes(client):
    """The action and the addresses of the next services event."""
    objects = client.wait_for_event("services_event")["services"]
    return [(each["action"], each["address"]) for each in objects]


def is_refused(address, port):
    with socket.socket() as probe:
        probe.settimeout(5)
        return probe.connect_ex((address, port)) != 0


def test_a_tenant_file_leads_to_a_page_by_name(sandbox, world, wiki):
    world.add_user_tenant("alice", services=[wiki])
    client = start_and_listen(sandbox, world)

    connected = {
        "tenant_name": "alice",
        "status": "connected",
        "darknet_manager_onion_address": world.manager.onion,
    }
    client.wait_for_event("tenants_event", lambda data: data == {"tenants": [connected]})
    assert client.wait_for_event("services_event")["services"][0] == {
        "action": "added",
        "address": "wiki.corp",
        "onion_address": wiki.onion,
        "service_type": "HTTP",
        "virtual_port": 80,
        "previous_virtual_port": 80,
        "start_time": "N/A",
        "end_time": "N/A",
        "uri": "/",
        "title": "",
        "description": "",
        "tenants": ["alice"],
    }
    assert world.wait_for_page("http://wiki.corp/") == "Hello from wiki.corp"
    assert world.fetch("http://10.1.0.1/") == "Hello from wiki.corp"
    wait_for_exactly(sandbox, world, wiki)
    [(name, key)] = world.daemon.state.private_keys.items()
    assert name.organisation == world.manager.organisation_id
    assert name.user.startswith("alice-") and int(key.flag) > 0
    assert key.text not in sandbox.programs[-1].log()


def test_each_push_has_taken_effect_when_it_is_announced(sandbox, world, wiki, mail):
    alice = world.add_user_tenant(services=[wiki])
    client = start_and_listen(sandbox, world)
    world.wait_for_page("http://wiki.corp/")
    wait_for_exactly(sandbox, world, wiki)
    session = alice.wait_for_session()
    client.wait_for_event("services_event")
    client.events_so_far().clear()
    writes = hosts_writes(sandbox)

    alice.grant(mail)
    assert changes(client) == [("added", "mail.corp"), ("added", "10.1.0.2")]
    assert world.fetch("http://mail.corp/") == "Hello from mail.corp"
    assert world.fetch("http://10.1.0.2/") == "Hello from mail.corp"
    wait_for_exactly(sandbox, world, wiki, mail)

    session.new_names(mail, "post.corp", "10.1.0.3")
    assert changes(client) == [("added", "post.corp"), ("added", "10.1.0.3")]
    assert world.fetch("http://post.corp/") == "Hello from mail.corp"
    assert world.fetch("http://10.1.0.3/") == "Hello from mail.corp"

    session.remove_names(mail, "mail.corp", "10.1.0.2")
    assert changes(client) == [("removed", "mail.corp"), ("removed", "10.1.0.2")]
    assert names(sandbox) == {"wiki.corp", "post.corp"}
    assert routes(sandbox) == {"10.1.0.1", "10.1.0.3"}

    mail.port = 8080
    session.service_info(mail)
    [edit] = client.wait_for_event("services_event")["services"]
    assert edit["address"] == "post.corp"
    assert (edit["previous_virtual_port"], edit["virtual_port"]) == (80, 8080)
    assert changes(client) == [("edited", "10.1.0.3")]
    assert world.fetch("http://post.corp:8080/") == "Hello from mail.corp"
    assert is_refused("post.corp", 80)

    fake_address = socket.gethostbyname("post.corp")
    alice.revoke(mail)
    assert client.wait_for_event("hidden_services_event")["hidden_services"] == [
        {"action": "removed", "onion_address": mail.onion, "tenant_name": "alice"}
    ]
    assert (names(sandbox), routes(sandbox)) == ({"wiki.corp"}, {"10.1.0.1"})
    assert is_refused(fake_address, 8080)
    assert world.daemon.wait_for_command("DEL_ZOLVANE_PUB_KEY_ONION").endswith(mail.onion)
    assert hosts_writes(sandbox) == writes + 5


def test_a_service_revoked_during_a_reconnection_goes(sandbox, world, wiki, mail):
    alice = world.add_user_tenant(services=[wiki, mail])
    sandbox.start_agent()
    wait_for_exactly(sandbox, world, wiki, mail)

    alice.services = [wiki]
    world.manager.drop_connections()

    wait_for_exactly(sandbox, world, wiki)
    assert world.wait_for_page("http://wiki.corp/") == "Hello from wiki.corp"


@pytest.mark.parametrize("leaving", ["revoked", "names removed", "kicked out"])
def test_a_shared_address_stays_with_the_other_tenant(sandbox, world, wiki, leaving):
    twin = world.network.add_web_service(*wiki.names, page="Hello from the twin")
    world.add_user_tenant("alice", services=[wiki])
    bob = world.add_user_tenant("bob", manager=world.network.add_manager("other"))
    sandbox.start_agent()
    wait_for_exactly(sandbox, world, wiki)
    bob.grant(twin)
    wait_for(lambda: world.fetch("http://wiki.corp/") == "Hello from the twin")

    session = bob.wait_for_session()
    {
        "revoked": lambda: bob.revoke(twin),
        "names removed": lambda: session.remove_names(twin, *twin.names),
        "kicked out": session.kick_out,
    }[leaving]()

    wait_for(lambda: world.fetch("http://wiki.corp/") == "Hello from wiki.corp")
    stays_true(lambda: world.fetch("http://10.1.0.1/") == "Hello from wiki.corp")
    assert names(sandbox) == {"wiki.corp"} and wiki.onion in keys(world)


@pytest.mark.parametrize("loss", ["daemon killed", "same ports", "new ports", "manager dropped"])
def test_a_service_comes_back_with_its_key(sandbox, world, wiki, loss):
    alice = world.add_user_tenant(services=[wiki])
    sandbox.start_agent()
    world.wait_for_page("http://wiki.corp/")
    wait_for_exactly(sandbox, world, wiki)
    old_session, old_keys = alice.wait_for_session(), world.daemon.state.private_keys

    world.daemon.keeps_ports = loss == "same ports"
    {
        "daemon killed": world.network.kill_daemon,
        "same ports": world.daemon.restart,
        "new ports": world.daemon.restart,
        "manager dropped": world.manager.drop_connections,
    }[loss]()

    if loss != "same ports":
        wait_for(lambda: set(alice.synchronised_sessions()) - {old_session}, "a new session")
    wait_for(lambda: world.daemon.state.private_keys not in ({}, old_keys), "the key, loaded again")
    assert world.wait_for_page("http://wiki.corp/") == "Hello from wiki.corp"
    wait_for_exactly(sandbox, world, wiki)


def test_a_new_login_reloads_the_granted_keys_without_the_manager(sandbox, world, wiki, mail):
    alice = world.add_user_tenant(services=[wiki, mail])
    sandbox.start_agent()
    wait_for_exactly(sandbox, world, wiki, mail)
    alice.revoke(mail)
    world.daemon.wait_for_command("DEL_ZOLVANE_PUB_KEY_ONION")
    world.manager.ignore(Command.LIST_INFO)
    lists = len(world.manager.received(Command.LIST_INFO))

    world.daemon.state.delete_private_keys()
    audits = len(world.daemon.commands_like("DISABLE_ZOLVANE_AUTHENTICATION"))
    for session in world.daemon.open_sessions():
        session.close()

    world.manager.wait_for_message(Command.LIST_INFO, lists + 1)
    # The last command of the next login's pass.
    world.daemon.wait_for_command("DISABLE_ZOLVANE_AUTHENTICATION", count=audits + 1)
    assert keys(world) == [wiki.onion]


def test_a_login_from_before_the_handlers_started_is_resynchronised(sandbox, world):
    world.add_user_tenant(connection_mode="manual_control_only", enabled=False)
    world.network.install()
    # The start-up waits for its interface, which comes after the networks and before the handlers.
    sandbox.run("ip", "tuntap", "add", "ZolvanePool", "mode", "tap")
    sandbox.start_agent()
    world.daemon.wait_for_command("getinfo circuit-status")
    assert world.daemon.state.authentication is None

    sandbox.run("ip", "link", "delete", "ZolvanePool")

    world.daemon.wait_for_command("DISABLE_ZOLVANE_AUTHENTICATION")
    assert world.daemon.starts == 1


def test_a_daemon_is_given_the_settings(sandbox, world):
    sandbox.write_settings(
        Proxy_enabled=True,
        Proxy_type="HTTP",
        Proxy_ip_address="10.0.0.1",
        Proxy_port=3128,
        Authentication_audit=True,
    )
    world.add_user_tenant()
    sandbox.start_agent()

    wait_for(lambda: world.daemon.state.authentication, "the authentication audit")
    assert world.daemon.state.options == {"HTTPProxy": "10.0.0.1:3128"}


def test_a_new_identity_changes_only_itself_and_retires_the_old_keys(sandbox, world, wiki):
    alice = world.add_user_tenant(services=[wiki], local_user="root")
    agent = sandbox.start_agent()
    wait_for_exactly(sandbox, world, wiki)
    [old_name] = world.daemon.state.private_keys
    file = world.tenant_file("alice")
    before = json.loads(file.read_text())

    identity = alice.renew_identity()
    agent.wait_for_log("Registered new configuration for alice")

    after = json.loads(file.read_text())
    assert after == before | {key: after[key] for key in ("certificate", "private_key")}
    assert after["certificate"].strip() == identity.certificate.strip()
    assert list(file.parent.iterdir()) == [file]

    world.manager.drop_connections()
    wait_for(lambda: old_name not in world.daemon.state.private_keys, "the old name's key to go")
    wait_for_exactly(sandbox, world, wiki)
    assert alice.wait_for_session().identity is identity

    sessions = len(alice.sessions)
    agent.restart()
    wait_for(lambda: any(each.synchronised for each in alice.sessions[sessions:]), "a new login")
    assert alice.sessions[-1].identity is identity


def test_a_new_identity_whose_key_is_not_its_certificates_leaves_the_working_one(sandbox, world, wiki):
    alice = world.add_user_tenant(services=[wiki])
    agent = sandbox.start_agent()
    wait_for_exactly(sandbox, world, wiki)
    file = world.tenant_file("alice")
    before, working = file.read_text(), alice.identity
    # A certificate that the manager knows, with the key of the one before it.
    mismatched = dataclasses.replace(world.manager.authority.issue("alice"), private_key=working.private_key)
    alice.identities.append(mismatched)

    alice.wait_for_session().new_identity(mismatched)

    agent.wait_for_log("Refused the identity received through new conf cell")
    sessions = len(alice.sessions)
    world.manager.drop_connections()
    wait_for(lambda: any(each.synchronised for each in alice.sessions[sessions:]), "a new login")
    assert alice.sessions[-1].identity is working
    assert file.read_text() == before


def test_a_tenant_that_is_kicked_out_leaves_nothing_behind_and_stays_away(sandbox, world, wiki):
    alice = world.add_user_tenant(services=[wiki])
    sandbox.start_agent()
    wait_for_exactly(sandbox, world, wiki)
    session, sessions = alice.wait_for_session(), len(world.manager.sessions)

    session.kick_out()

    session.wait_until_closed()
    wait_for_exactly(sandbox, world)
    audits = len(world.daemon.commands_like("DISABLE_ZOLVANE_AUTHENTICATION"))
    for control in world.daemon.open_sessions():
        control.close()
    # The last command of the next login's pass.
    world.daemon.wait_for_command("DISABLE_ZOLVANE_AUTHENTICATION", count=audits + 1)
    assert keys(world) == [] and len(world.manager.sessions) == sessions


def test_a_failed_audit_is_announced(sandbox, world):
    world.add_user_tenant().audit_failure = ["security_policy_violation"]
    client = start_and_listen(sandbox, world, subscription="notification_subscription")

    assert client.wait_for_event("notification_event") == {
        "case": "security_policy_violation_on_connect",
        "data": {"tenants_names": ["alice"]},
    }
