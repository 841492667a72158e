"""The tenant commands: from an empty workspace to working tenants, and back."""

import json
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from standins.accounts import Mfa, Portal
from standins.cells import Command
from standins.checks import in_background, stays_true, wait_for
from standins.ipc_client import IpcClient
from standins.services import get_page, web_server
from standins.sockets import Listener
from standins.tunnel_ends import LocalService, assert_carries
from standins.tunnel_server import Authority, TunnelServer, tls
from standins.world import World

WIKI = "http://wiki.corp/"
AT_START = "always_connect_on_system_startup"
ON_LAUNCH = "always_connect_on_agent_launch"


class Client(IpcClient):
    def __init__(self, sandbox, user=None):
        super().__init__(sandbox, user and sandbox.add_user(user))
        self.log_in()

    def add(self, tenant_type, method, value, **more):
        request = {"tenant_type": tenant_type, "method": method, "value": str(value)}
        return self.call("add_tenant", request | more)

    def enrol(self, account, **more):
        return self.add("user", "init_token", account.token, **more)

    def import_user(self, path):
        return self.add("user", "import_from_disk", path)

    def register(self, service, **more):
        fields = {"name": service.name, "ip_address": "127.0.0.1", "port": service.port}
        return self.add("service", "reg_key", service.token, **fields | more)

    def tenants(self):
        return {entry["tenant_name"]: entry for entry in self.call("get_tenants")["tenants"]}

    def switch(self, verb, tenant_type, name):
        request = {"tenant_type": tenant_type, "tenants": [name]}
        [item] = self.call(f"{verb}_tenants", request)["tenants"]
        assert item.pop("tenant_name") == name
        return item

    def edit(self, name, **fields):
        request = {"tenant_type": "service", "tenant_name": name, "ip_address": "127.0.0.1"}
        return self.call("edit_tenant", request | fields)

    def remove(self, tenant_type, name):
        return self.call("remove_tenant", {"tenant_type": tenant_type, "tenant_name": name})

    def set_mode(self, name, mode):
        return self.call("set_connection_mode", {"tenant_name": name, "connection_mode": mode})


def added(name):
    return {"added": True, "tenant_name": name}


def refused(reason, key="added"):
    return {key: False, "reason": reason}


def tenant_files(sandbox):
    return {path.name: path.read_bytes() for path in (sandbox.workspace / "config").iterdir()}


def export(sandbox, account, name, owner="root", **changes):
    """A tenant file outside the config folder, which only its owner can read."""
    path = sandbox.workspace.parent / f"{name}.conf"
    path.write_text(json.dumps(account.tenant_document() | changes))
    path.chmod(0o600)
    shutil.chown(path, owner)
    return path


def fail_saves(sandbox):
    folder = sandbox.workspace / "config"
    sandbox.run("mount", "--bind", "-o", "ro", folder, folder)
    return lambda: sandbox.run("umount", folder)


@pytest.fixture
def alice(world):
    return world.manager.add_user("alice", [world.network.add_web_service("wiki.corp")])


@pytest.fixture
def agent(sandbox, world):
    return sandbox.start_agent().wait_until_listening()


@pytest.fixture
def root(sandbox, agent):
    return Client(sandbox)


def test_an_activation_code_leads_to_a_service_and_the_removal_takes_everything_back(
    sandbox, world, alice, agent, root
):
    owner, name = Client(sandbox, "alice"), alice.enrolled_name
    assert owner.enrol(alice, connect_now=True) == added(name)
    assert world.wait_for_page(WIKI) == "Hello from wiki.corp"
    assert world.saved_tenant(name)["local_user"] == "alice"
    assert owner.tenants()[name] == {
        "tenant_name": name,
        "tenant_type": "user",
        "status": "connected",
        "darknet_manager_onion_address": world.manager.onion,
        "connection_mode": "restore_last_state_on_agent_launch",
        "mfa_data": {},
    }
    assert owner.switch("connect", "USER", name) == refused("Tenant already active", "ack")

    assert owner.switch("disconnect", "user", name) == {"ack": True}
    assert "wiki.corp" not in sandbox.hosts()
    assert world.saved_tenant(name).items() >= {"enabled": False, "desired_connected": False}.items()
    wait_for(lambda: not world.daemon.state.private_keys)
    assert owner.switch("disconnect", "user", name)["warning"] == "Tenant is already disconnected"
    assert owner.switch("connect", "user", name) == {"ack": True}
    assert world.saved_tenant(name)["desired_connected"] is True
    world.wait_for_page(WIKI)

    assert "administrator privileges" in owner.set_mode(name, AT_START)["reason"]
    assert root.set_mode(name, AT_START)["updated"]
    assert "administrator privileges" in owner.set_mode(name, ON_LAUNCH)["reason"]
    assert alice.code not in agent.log()
    agent.kill()
    sandbox.start_agent().wait_until_listening()
    world.wait_for_page(WIKI)

    owner_again = Client(sandbox, "alice")
    assert owner_again.remove("user", name) == {"removed": True}
    assert not tenant_files(sandbox)
    assert "wiki.corp" not in sandbox.hosts()
    assert not world.network.folder.exists()
    assert not sandbox.services.is_installed(world.network.service_name)


def test_another_user_can_neither_see_nor_touch_a_tenant(sandbox, world, alice, agent):
    owner, bob, name = Client(sandbox, "alice"), Client(sandbox, "bob"), alice.enrolled_name
    owner.enrol(alice, connect_now=True)
    world.wait_for_page(WIKI)
    before = tenant_files(sandbox)
    alice.code_is_used = False

    assert bob.tenants() == {}
    assert bob.switch("connect", "user", name) == refused("Unauthorized user", "ack")
    assert bob.switch("disconnect", "user", name) == {"ack": False, "warning": "Unauthorized user"}
    assert bob.set_mode(name, ON_LAUNCH) == refused("Unauthorized user", "updated")
    assert bob.remove("user", name) == refused("Unauthorized user", "removed")
    assert bob.enrol(alice) == refused("Unauthorized user")
    assert bob.import_user(export(sandbox, alice, name, "bob")) == refused("Unauthorized user")
    hers = export(sandbox, alice, "other", "bob", local_user="alice")
    assert bob.import_user(hers) == refused("Unauthorized user")

    assert tenant_files(sandbox) == before
    assert owner.tenants()[name]["status"] == "connected"


def test_no_code_is_spent_for_a_session_without_a_user(sandbox, alice, agent):
    Path("/etc/passwd").write_text("")
    nameless = Client(sandbox)

    assert nameless.enrol(alice) == refused("Unauthorized user")
    assert not alice.code_is_used


def test_an_import_reads_only_what_the_client_may_read(sandbox, world, alice, agent):
    owner, bob = Client(sandbox, "alice"), Client(sandbox, "bob")
    private = export(sandbox, alice, "work", "alice", connection_mode=ON_LAUNCH)
    service = export(sandbox, world.manager.add_published_service("desk"), "desk")
    os.mkfifo(fifo := private.with_name("fifo.conf"))

    for path in private, fifo, "/nowhere.conf":
        assert bob.import_user(path) == refused("Bad formatted file")
    assert bob.add("service", "import_from_disk", service, name="a") == refused("Bad formatted file")
    assert not tenant_files(sandbox)

    shutil.chown(private, "root", "alice")
    private.chmod(0o640)
    assert owner.import_user(private) == added("work")
    status = world.tenant_file("work").stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (0, 0, 0o600)
    assert world.saved_tenant("work")["private_key"] != alice.identity.private_key


def test_an_import_does_not_reach_a_closed_folder_through_a_process_that_works_in_it(
    sandbox, alice, agent
):
    bob, inside = Client(sandbox, "bob"), sandbox.workspace.parent / "home/downloads"
    inside.mkdir(parents=True)
    inside.parent.chmod(0o700)
    path = export(sandbox, alice, "work", connection_mode=ON_LAUNCH)
    path.rename(inside / "work.conf").chmod(0o644)

    with subprocess.Popen(["cat"], stdin=subprocess.PIPE, cwd=inside) as shell:
        assert bob.import_user(f"/proc/{shell.pid}/cwd/work.conf") == refused("Bad formatted file")


def test_only_an_administrator_imports_a_tenant_that_connects_unattended(sandbox, alice, root):
    bob = Client(sandbox, "bob")
    for mode in AT_START, "manual_control_only":
        path = export(sandbox, alice, "work", "bob", connection_mode=mode)
        assert "administrator privileges" in bob.import_user(path)["reason"]
    assert not tenant_files(sandbox)
    assert root.import_user(path) == added("work")


def test_an_endless_list_of_tenants_is_refused(root):
    for command in "connect_tenants", "disconnect_tenants":
        request = {"tenant_type": "service", "tenants": [""] * 4097}
        assert root.call(command, request) == refused("Too many tenants", command)


def test_a_replacement_is_whole_or_does_not_happen(sandbox, world, alice, root):
    name = alice.enrolled_name
    root.enrol(alice, connect_now=True)
    world.wait_for_page(WIKI)
    session, before = alice.wait_for_session(), tenant_files(sandbox)

    mend = fail_saves(sandbox)
    alice.code_is_used = False
    assert root.enrol(alice) == refused("Failed to save configuration")
    assert root.import_user(export(sandbox, alice, name)) == refused("Unable to copy file")
    assert root.set_mode(name, AT_START)["reason"] == "Failed to save tenant configuration"
    mend()
    assert tenant_files(sandbox) == before and session.is_open
    assert root.tenants()[name]["connection_mode"] != AT_START

    assert root.import_user(world.tenant_file(name)) == added(name)
    session.wait_until_closed()
    assert "wiki.corp" not in sandbox.hosts()
    wait_for(lambda: not world.daemon.state.private_keys)
    assert root.switch("connect", "user", name) == {"ack": True}
    world.wait_for_page(WIKI)


def test_a_failed_enrolment_leaves_nothing_behind(sandbox, world, alice, root):
    expired = refused("Init token has expired or has been revoked")
    world.manager.prefix = "../escape"
    assert root.enrol(alice) == expired
    assert root.enrol(alice) == expired

    assert not tenant_files(sandbox) and not list(sandbox.workspace.glob("escape*"))
    assert not world.network.folder.exists()
    wait_for(lambda: not any(session.is_open for session in world.manager.sessions))


def test_enrolments_with_one_request_key_keep_apart_and_keep_their_network(
    sandbox, world, alice, root
):
    bob, other_client, replies = world.manager.add_user("bob"), Client(sandbox), []
    bulk = {"bulk_enrollment": True, "user_id": " a.b ", "email": "a@b", "request_key": "same"}
    release = world.manager.hold(Command.INIT_TOKEN)
    in_background(lambda: replies.append(other_client.enrol(alice, **bulk)))
    world.manager.wait_for_message(Command.INIT_TOKEN)

    assert root.enrol(bob, **bulk) == added(bob.enrolled_name)
    assert root.remove("user", bob.enrolled_name) == {"removed": True}
    assert world.network.folder.exists()
    release.set()

    assert wait_for(lambda: replies) == [added(alice.enrolled_name)]
    assert list(alice.bulk_enrolment.values()) == ["a.b", "a@b", "", "", "same"]


def test_malformed_additions_are_refused_before_anything_changes(sandbox, world, alice, root):
    desk = world.manager.add_published_service("desk")
    bad_token, cut = "Token is bad formatted", "a" * 55 + "é" + "a" * 19
    bulk = {"bulk_enrollment": True, "user_id": "a", "email": "a@b"}

    for token in "a" * 75, "a" * 77, "/" + alice.code, "a.example/b/" + alice.code, "\0" * 76, cut:
        assert root.add("user", "init_token", token) == refused(bad_token), token
    for fields, reason in [
        ({"user_id": "a-b"}, "Provided user id is not correctly formatted"),
        ({"email": "a@\0"}, "Provided email is not correctly formatted"),
        ({"lastname": "a" * 101}, "Provided firstname or lastname is too long"),
        ({"request_key": "\0"}, "Provided request_key is not correctly formatted"),
    ]:
        assert root.enrol(alice, **bulk | fields) == refused(reason)
    for fields, reason in [
        ({"name": ""}, "Name contains forbidden character"),
        ({"name": "../a"}, "Name contains forbidden character"),
        ({"name": "a" * 257}, "Provided name is too long"),
        ({"ip_address": "010.0.0.1"}, "IP address bad formatted"),
        ({"virtual_port": 65536}, "Port bad formatted"),
        ({"port": -1}, "Failed to save configuration"),
        ({"clear_services": ["a b"]}, "Clear services bad formatted"),
        (
            {"portal": True, "portal_rdp_password": "a\0"},
            "Provided portal_rdp_password is not correctly formatted",
        ),
    ]:
        assert root.register(desk, **fields) == refused(reason)

    assert not tenant_files(sandbox) and not world.daemon.starts


def test_a_service_is_registered_published_edited_and_removed(sandbox, world, alice, root):
    root.enrol(alice)  # Keeps the daemon running after the removal.
    first, second = (Listener(("127.0.0.1", 0), web_server(page)) for page in ("One", "Two"))
    desk = world.manager.add_published_service("desk", port=first.port, users=["alice"])
    names = [" Desk.Corp ", "", 5]
    assert root.register(desk, virtual_port=80, clear_services=names) == added("desk")
    assert world.saved_tenant("desk")["clear_services"] == ["desk.corp"]
    assert root.register(desk) == refused("Service name already exists")
    assert root.import_user(export(sandbox, alice, "desk")) == refused("Service name already exists")

    assert root.switch("connect", "service", "desk") == {"ack": True}
    onion = desk.wait_for_declaration().onion
    assert get_page(world.daemon.connect(onion, 80)) == "One"
    wait_for(lambda: world.daemon.state.public_keys)

    def target_port():
        return [service.port for service in world.daemon.state.onion_services.values()]

    assert root.edit("desk", port=first.port) == refused("No change", "edited")
    assert root.edit("desk", port=1, ip_address="010.0.0.1")["reason"] == "IP address bad formatted"
    assert root.edit("desk", port=1, virtual_port=65536)["reason"] == "An information is missing"
    mend = fail_saves(sandbox)
    assert root.edit("desk", port=second.port)["reason"] == "Failed to save tenant configuration"
    mend()
    world.daemon.wait_for_command("ADD_ONION", 3)
    wait_for(lambda: target_port() == [first.port])

    # Without a virtual port of its own, the edit moves the front port with the port.
    assert root.edit("desk", port=second.port) == {"edited": True}
    wait_for(lambda: target_port() == [second.port] and desk.declarations[-1].port == second.port)
    ports = f"Port={second.port},127.0.0.1:{second.port}"
    assert world.daemon.commands_like("ADD_ONION")[-1].endswith(ports)
    assert get_page(world.daemon.connect(onion, second.port)) == "Two"
    assert world.saved_tenant("desk")["port"] == root.tenants()["desk"]["port"] == second.port
    # And the record's with it, which the manager is told and the next publication serves.
    assert world.saved_tenant("desk")["virtual_port"] == root.tenants()["desk"]["virtual_port"] == second.port
    assert desk.declarations[-1].virtual_port == second.port

    assert root.remove("service", "desk") == {"removed": True}
    wait_for(lambda: not world.daemon.state.onion_services and not world.daemon.state.public_keys)
    assert not world.tenant_file("desk").exists()


@pytest.mark.parametrize("state", ["deactivated", "not yet published", "published by an earlier run"])
def test_a_removed_service_stops_being_served_whatever_its_state(sandbox, world, state):
    world.add_user_tenant("alice")
    desk = world.add_service_tenant("desk")
    release = world.daemon.hold("ADD_ONION")
    agent = sandbox.start_agent().wait_until_listening()
    agent.wait_for_log("hidden service declared for tenant desk")
    if state == "deactivated":
        root = Client(sandbox)
        release.set()
        desk.wait_for_declaration()
        desk.wait_for_session().reconfigure(0, "0.0.0.0", 0)
        wait_for(lambda: root.tenants()["desk"]["status"] == "disconnected")
    elif state == "published by an earlier run":
        release.set()
        desk.wait_for_declaration()
        # The daemon keeps the service, and the new run has no session in which to publish it.
        world.manager.ignore()
        agent.restart().wait_until_listening()
        world.daemon.wait_for_logins()
    root = Client(sandbox)

    assert root.remove("service", "desk") == {"removed": True}
    release.set()

    world.daemon.wait_for_command("DEL_ONION")
    wait_for(lambda: not world.daemon.state.onion_services)


def test_a_service_disconnected_before_the_daemon_answers_keeps_no_onion_service(sandbox, world):
    world.add_service_tenant("desk")
    release = world.daemon.hold("ADD_ONION")
    agent = sandbox.start_agent().wait_until_listening()
    agent.wait_for_log("hidden service declared for tenant desk")

    assert Client(sandbox).switch("disconnect", "service", "desk") == {"ack": True}
    release.set()

    world.daemon.wait_for_command("DEL_ONION")
    wait_for(lambda: not world.daemon.state.onion_services)


def test_an_imported_service_takes_the_requests_name_and_address(sandbox, world, alice, root):
    desk = world.manager.add_published_service("desk")
    path = export(sandbox, desk, "source", virtual_port=None)
    assert root.import_user(path) == refused("Bad formatted file")
    root.enrol(alice)

    assert root.add("service", "import_from_disk", path, name="front", port=81) == added("front")

    assert world.saved_tenant("front")["port"] == root.tenants()["front"]["virtual_port"] == 81
    assert root.switch("connect", "service", "front") == {"ack": True}
    assert desk.wait_for_declaration().port == 81
    assert desk.registrations == [(desk.uuid, "front")]


def test_an_imported_copy_of_a_published_service_leaves_the_original_its_onion_service(sandbox, world):
    desk = world.add_service_tenant("desk")
    sandbox.start_agent().wait_until_listening()
    desk.wait_for_declaration()
    wait_for(lambda: "onion_address" in world.saved_tenant("desk"))
    [onion] = world.daemon.state.onion_services
    root = Client(sandbox)
    copy = sandbox.workspace.parent / "copy.conf"
    shutil.copy(world.tenant_file("desk"), copy)
    assert json.loads(copy.read_text())["onion_address"] == onion

    assert root.add("service", "import_from_disk", copy, name="copy") == added("copy")
    assert "onion_address" not in world.saved_tenant("copy")
    assert root.remove("service", "copy") == {"removed": True}
    stays_true(lambda: onion in world.daemon.state.onion_services, "the original's onion service", seconds=2)


def test_a_portals_tunnel_opens_at_once_and_closes_with_its_tenant(sandbox, world):
    authority = Authority(sandbox.workspace / "authority")
    server = TunnelServer(tls(authority.context("localhost")))
    local = LocalService()
    desk = world.manager.add_published_service("desk", port=local.port)
    desk.portal = Portal("localhost", server.port)
    agent = sandbox.start_agent(env={"SSL_CERT_FILE": str(authority.file)}).wait_until_listening()
    root, secrets = Client(sandbox), {"portal_rdp_username": "me", "portal_rdp_password": "s3cret"}
    release = world.manager.hold(Command.DECL_F_SRV_CONF)

    assert root.register(desk, portal=True, portal_service_type="RDP", **secrets) == added("desk")
    uuid = root.tenants()["desk"]["uuid"]
    server.add_service(uuid, desk.portal.token)
    release.set()

    with server.open_channel(uuid) as remote, local.accept() as service:
        assert_carries(remote, service)
    assert desk.declarations[0].rdp_password == "s3cret"
    assert "s3cret" not in world.tenant_file("desk").read_text() + agent.log()

    assert root.switch("disconnect", "service", "desk") == {"ack": True}
    wait_for(lambda: not server.online(uuid))
    assert root.switch("connect", "service", "desk") == {"ack": True}
    server.wait_for_login(uuid)
    assert root.remove("service", "desk") == {"removed": True}
    wait_for(lambda: not server.online(uuid))


def test_the_audit_switch_is_saved_announced_and_passed_to_the_daemon(sandbox, world):
    world.add_user_tenant("alice")
    sandbox.start_agent().wait_until_listening()
    client = IpcClient(sandbox).log_in(subscriptions=["settings_event"])
    world.daemon.wait_for_command("DISABLE_ZOLVANE_AUTHENTICATION")

    for value in 2, 0.5, "true":
        assert client.call("set_authentication_audit", {"enable": value})["success"] == 0
    assert client.call("set_authentication_audit", {"enable": 1}) == {"success": 1}

    assert client.wait_for_event("settings_event")["value"] is True
    assert sandbox.saved_settings()["Authentication_audit"]
    world.daemon.wait_for_command("ENABLE_ZOLVANE_AUTHENTICATION")


def test_the_debug_log_holds_no_secret(sandbox, world):
    authority = Authority(sandbox.workspace / "authority")
    server = TunnelServer(tls(authority.context("localhost")))
    alice = world.manager.add_user("alice", [world.network.add_web_service("wiki.corp")])
    alice.mfa = Mfa(configured=False, code="9a8b7c", grace_period=300)
    web, shell = (world.manager.add_published_service(name) for name in ("web", "shell"))
    shell.portal = Portal("localhost", server.port, "the-portal-token")
    agent = sandbox.start_agent(env={"SSL_CERT_FILE": str(authority.file)}).wait_until_listening()
    root = Client(sandbox).log_in(subscriptions=["authentication_subscription"])

    name = {"tenant_name": alice.enrolled_name}
    assert root.enrol(alice, connect_now=True)["added"]
    for choice in (1, 2):
        root.wait_for_event("mfa_configuration_event")
        assert root.call("configure_mfa", name | {"configure_mfa": choice}) == {"success": 1}
    root.wait_for_event("mfa_authentication_event")
    root.call("authenticate_with_mfa", name | {"mfa_code": alice.mfa.code})
    world.wait_for_page(WIKI)
    alice.renew_identity()
    agent.wait_for_log("Registered new configuration")

    assert root.register(web) == added("web")
    assert root.switch("connect", "service", "web") == {"ack": True}
    web.wait_for_declaration()
    assert root.edit("web", port=81) == {"edited": True}
    web.wait_for_declaration(2)
    ssh = {"portal_service_type": "ssh", "portal_ssh_private_key": "the-ssh-key"}
    assert root.register(shell, portal=True, **ssh) == added("shell")
    agent.wait_for_log("Tunnel client started")

    state = world.daemon.state
    secrets = [
        *(line for identity in alice.identities for line in identity.private_key.splitlines()[1:-2]),
        *(account.code[56:] for account in (alice, web, shell)),
        *(key.text for key in state.private_keys.values()),
        *(service.key for service in state.onion_services.values()),
        *(alice.mfa.code, alice.mfa.uri.partition("secret=")[2]),
        *(shell.portal.token, "the-ssh-key", root.token, world.daemon.cookie.hex()),
        (sandbox.workspace / "secrets/private-key-encryption").read_text().strip(),
    ]
    log = agent.log().lower()
    assert state.private_keys and "debug" in log
    for secret in secrets:
        # Also as the list of byte values in which some records show a payload.
        as_bytes = str(list(secret.encode()))[1:-1]
        assert secret.lower() not in log and as_bytes not in log, secret


def test_on_a_full_disk_every_file_stays_and_the_agent_starts_again_once_there_is_room(sandbox):
    sandbox.run("mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs", sandbox.workspace)
    (sandbox.workspace / "bin").mkdir()
    world = World(sandbox)
    world.add_user_tenant("alice", [world.network.add_web_service("wiki.corp")], local_user="root")
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    world.wait_for_page(WIKI)
    root = Client(sandbox)

    ballast = sandbox.workspace / "ballast"
    space = os.statvfs(sandbox.workspace)
    sandbox.run("fallocate", "--length", str(space.f_bavail * space.f_frsize), ballast)
    files = [sandbox.workspace / "settings.json", world.tenant_file("alice"), world.network.rc_file]
    before = [file.read_bytes() for file in files]

    assert root.set_mode("alice", ON_LAUNCH) == refused("Failed to save tenant configuration", "updated")
    assert root.call("set_setting", {"id": 1, "type": 3, "value": "EN"})["status"] == "failure"
    assert agent.restart().wait() == 1
    assert [file.read_bytes() for file in files] == before

    ballast.unlink()
    agent.restart().wait_until_listening()
    assert world.wait_for_page(WIKI) == "Hello from wiki.corp"


def test_a_new_tenant_does_not_destroy_a_file_of_its_name_that_failed_to_load(sandbox, world):
    damaged = '{"private_key": "the only copy"'
    world.tenant_file("web").parent.mkdir()
    world.tenant_file("web").write_text(damaged)
    sandbox.start_agent().wait_until_listening()

    assert Client(sandbox, "bob").register(world.manager.add_published_service("web")) == added("web")

    [kept] = world.tenant_file("web").parent.glob("*.unloaded")
    assert (kept.read_text(), stat.S_IMODE(kept.stat().st_mode)) == (damaged, 0o600)
