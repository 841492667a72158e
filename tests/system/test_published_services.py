"""A service tenant in the whole agent: as an onion service, and as a portal through a tunnel."""

import json
import os
import threading
import time
import uuid

import pytest

from standins import onion_keys
from standins.accounts import Portal
from standins.cells import Command
from standins.checks import stays_true, wait_for
from standins.ipc_client import IpcClient, WebSocketClient
from standins.services import get_page, web_server
from standins.sockets import Listener
from standins.tunnel_ends import LocalService, assert_carries, assert_half_closes
from standins.tunnel_server import Authority, TunnelServer, tls

FEED_PORT = 9001


@pytest.fixture
def intranet(world):
    return world.add_service_tenant("intranet", users=["alice", "bob"])


def page_at(world, declaration):
    return get_page(world.daemon.connect(declaration.onion, declaration.virtual_port))


def wait_for_keys(world, service):
    """Until the daemon holds, for the address declared last, exactly the keys of the service's users."""
    service.wait_for_declaration()

    def keys():
        held = world.daemon.state.public_keys.items()
        return {name.user: key.text for name, key in held if name.onion == service.declarations[-1].onion}

    wait_for(lambda: keys() == service.users, f"the keys of {sorted(service.users)}")


def test_a_service_is_published_and_its_users_keys_follow_the_manager(sandbox, world, intranet):
    sandbox.start_agent()
    declaration = intranet.wait_for_declaration()
    assert page_at(world, declaration) == "Hello from intranet"
    wait_for_keys(world, intranet)

    intranet.allow("carol")
    intranet.deny("alice")

    wait_for_keys(world, intranet)


def test_an_address_from_before_a_reconnection_keeps_no_keys(sandbox, world, intranet):
    world.network.install()
    sandbox.start_agent()
    wait_for_keys(world, intranet)
    earlier = intranet.declarations[-1].onion

    intranet.wait_for_session().error()

    wait_for(lambda: intranet.declarations[-1].onion != earlier)
    wait_for_keys(world, intranet)
    wait_for(lambda: all(name.onion != earlier for name in world.daemon.state.public_keys))


def test_users_who_are_listed_before_the_daemon_answers_get_the_new_address(
    sandbox, world, intranet
):
    release = world.daemon.hold("ADD_ONION")
    agent = sandbox.start_agent()
    agent.wait_for_log("LIST_USERS: Event published")

    release.set()

    wait_for_keys(world, intranet)
    assert all(name.onion for name in world.daemon.state.public_keys)


def test_a_moved_service_keeps_its_onion_address_and_a_deactivated_one_stays_off(
    sandbox, world, intranet
):
    world.network.install()
    agent = sandbox.start_agent().wait_until_listening()
    client = IpcClient(sandbox).log_in(subscriptions=["services_subscription"])
    intranet.wait_for_declaration()
    session = intranet.wait_for_session()
    elsewhere = Listener(("127.0.0.2", 0), web_server("Moved"))

    assert session.reconfigure(8443, "127.0.0.2", elsewhere.port)

    wait_for(lambda: intranet.declarations[-1].port == elsewhere.port)
    before, after = intranet.declarations[-2:]
    assert (after.onion, after.virtual_port, after.ip) == (before.onion, 8443, "127.0.0.2")
    assert page_at(world, after) == "Moved"
    wait_for_keys(world, intranet)
    client.wait_for_event("tenants_event", lambda data: "127.0.0.2" in json.dumps(data))
    moved = {"ip_address": "127.0.0.2", "port": elsewhere.port, "virtual_port": 8443}
    assert world.saved_tenant(intranet.name).items() >= moved.items()

    assert session.reconfigure(0, "0.0.0.0", 0)

    session.wait_until_closed()
    agent.wait_for_log("Disconnected tenant 'intranet'")
    assert world.saved_tenant(intranet.name).items() >= {**moved, "enabled": False}.items()


@pytest.mark.parametrize("loss", ["daemon", "manager"])
def test_a_service_repairs_itself(sandbox, world, intranet, loss):
    sandbox.start_agent()
    first = intranet.wait_for_declaration()
    wait_for_keys(world, intranet)

    if loss == "daemon":
        world.network.kill_daemon()
    else:
        intranet.wait_for_session().close()

    def published_anew():
        last = intranet.declarations[-1]
        return last.onion != first.onion and last.onion in world.daemon.state.onion_services

    wait_for(published_anew)
    wait_for_keys(world, intranet)
    assert page_at(world, intranet.declarations[-1]) == "Hello from intranet"


def onion_services_of(world, service):
    """The addresses of the daemon's onion services that lead to the service."""
    published = world.daemon.state.onion_services.items()
    return [onion for onion, target in published if target.port == service.port]


def wait_for_one_onion_service(world, service):
    """Until the daemon holds, for the service, only the onion service declared last."""
    wait_for(
        lambda: onion_services_of(world, service) == [service.declarations[-1].onion],
        "one onion service, the one declared last",
    )


def wait_for_a_new_session_to_declare(service, earlier_sessions):
    def has_declared():
        later = service.sessions[earlier_sessions:]
        return any(session.received(Command.DECL_F_SRV_CONF) for session in later)

    wait_for(has_declared, "a declaration on a new session")


def made_anew_since(world, connections):
    """The addresses of the new services that ADD_ONION commands on the daemon's connections after the first
    `connections` have asked for, as a login on them publishes one."""
    lines = [line for session in world.daemon.sessions[connections:] for line in session.lines]
    return [onion_keys.address_of(key_of(line)) for line in lines if world.daemon.makes_new_service(line)]


def adds_since(world, logins):
    """The ADD_ONION commands written on the daemon's commands connections after the first `logins`, once no command is
    still being carried out."""
    if any(session.taking for session in world.daemon.sessions):
        return []
    lines = [line for session in world.daemon.command_logins()[logins:] for line in session.lines]
    return [line for line in lines if line.startswith("ADD_ONION")]


def wait_for_a_declaration_made_since(world, service, connections):
    """Until the service's last declaration names a service made anew on a daemon connection after the first
    `connections`."""

    def declared():
        return service.declarations and service.declarations[-1].onion in made_anew_since(world, connections)

    wait_for(declared, "the declaration of a service made on a later connection")


def reconnect_in_turn(world, service, times):
    """Ends the daemon's connections and the service's session in turn, `times` times in all, each once the service has
    declared itself again after the last."""
    for reconnection in range(times):
        declared = len(service.declarations)
        if reconnection % 2:
            service.wait_for_session().close()
        else:
            world.daemon.wait_for_logins()
            world.daemon.drop_connections()
        service.wait_for_declaration(declared + 1)


@pytest.mark.time_limit(300)
def test_a_service_holds_one_onion_service_through_reconnections_and_restarts(
    sandbox, world, intranet
):
    world.network.install()
    agent = sandbox.start_agent()
    intranet.wait_for_declaration()

    reconnect_in_turn(world, intranet, 20)
    wait_for_one_onion_service(world, intranet)

    # The new daemon may publish the service twice, on its login and then for the new session.
    sessions = len(intranet.sessions)
    world.network.kill_daemon()
    wait_for_a_new_session_to_declare(intranet, sessions)
    wait_for_one_onion_service(world, intranet)

    sessions = len(intranet.sessions)
    agent.restart()
    wait_for_a_new_session_to_declare(intranet, sessions)
    wait_for_one_onion_service(world, intranet)
    assert page_at(world, intranet.declarations[-1]) == "Hello from intranet"


def wait_for_the_address_forgotten(world, service):
    """Until the tenant's file names no onion service: once the daemon has answered its deletion."""
    wait_for(lambda: "onion_address" not in world.saved_tenant(service.name), "the address forgotten")


def wait_for_the_declared_service_alone(world, service):
    """Until the daemon holds one onion service, the one declared last and saved, and keeps it."""

    def alone():
        declared = service.declarations[-1].onion
        saved = world.saved_tenant(service.name).get("onion_address")
        return list(world.daemon.state.onion_services) == [declared] == [saved]

    wait_for(alone, "only the onion service declared last")
    stays_true(alone, "only the onion service declared last", seconds=3)


@pytest.mark.parametrize(
    "changes",
    [["edit"], ["reconfiguration"], ["edit", "reconfiguration"]],
    ids=["edit", "reconfiguration", "both"],
)
def test_changes_that_overlap_a_synchronisation_leave_the_service_its_manager_knows(
    sandbox, world, intranet, changes
):
    world.network.install()
    sandbox.start_agent().wait_until_listening()
    intranet.wait_for_declaration()
    wait_for_one_onion_service(world, intranet)
    client = IpcClient(sandbox).log_in()
    moved = Listener(("127.0.0.1", 0), web_server("Moved"))
    made = len(world.daemon.commands_like(world.daemon.makes_new_service))

    # The synchronisation's new service is still being made when the change is asked for.
    world.daemon.delay(world.daemon.makes_new_service, 2)
    world.daemon.drop_connections()
    world.daemon.wait_for_command(world.daemon.makes_new_service, made + 1)
    for change in changes:
        if change == "edit":
            request = {"tenant_type": "service", "tenant_name": intranet.name, "ip_address": "127.0.0.1"}
            assert client.call("edit_tenant", {**request, "port": moved.port}) == {"edited": True}
        else:
            assert intranet.wait_for_session().reconfigure(moved.port, "127.0.0.1", moved.port)

    # The last change makes the service again with its key, once the new one is made: an earlier one still unsent
    # gives way to it.
    world.daemon.wait_for_command(world.daemon.remakes_service)
    wait_for(lambda: intranet.declarations[-1].port == moved.port)
    wait_for_the_declared_service_alone(world, intranet)
    assert get_page(world.daemon.connect(intranet.declarations[-1].onion, moved.port)) == "Moved"


def test_a_service_connected_and_disconnected_again_deletes_each_onion_service_once(
    sandbox, world, intranet
):
    agent = sandbox.start_agent().wait_until_listening()
    intranet.wait_for_declaration()
    client = IpcClient(sandbox).log_in()
    switch = {"tenant_type": "service", "tenants": [intranet.name]}

    for _ in range(10):
        declared = len(intranet.declarations)
        assert client.call("disconnect_tenants", switch)["tenants"][0]["ack"]
        wait_for(lambda: not world.daemon.state.onion_services, "the service withdrawn")
        wait_for_the_address_forgotten(world, intranet)
        assert client.call("connect_tenants", switch)["tenants"][0]["ack"]
        intranet.wait_for_declaration(declared + 1)
    wait_for_the_declared_service_alone(world, intranet)

    assert client.call("disconnect_tenants", switch)["tenants"][0]["ack"]
    wait_for(lambda: not world.daemon.state.onion_services, "the service withdrawn")
    assert client.call("remove_tenant", {"tenant_type": "service", "tenant_name": intranet.name})["removed"]
    deletions = world.daemon.commands_like("DEL_ONION")
    assert len(deletions) == len(set(deletions)) == 11
    assert "incorrect DEL_ONION response code" not in agent.log()


def test_a_service_whose_publication_was_refused_is_published_by_the_next_login(
    sandbox, world, intranet
):
    world.network.install()
    world.daemon.answer("ADD_ONION", "550 Onion address collision\r\n")
    sandbox.start_agent()
    world.daemon.wait_for_command("ADD_ONION")
    world.daemon.wait_for_logins()
    stays_true(lambda: not intranet.declarations, "no declaration of a refused service", seconds=1)

    world.daemon.drop_connections()

    declaration = intranet.wait_for_declaration()
    assert list(world.daemon.state.onion_services) == [declaration.onion]
    assert page_at(world, declaration) == "Hello from intranet"


@pytest.mark.parametrize("deleted", [True, False], ids=["deleted", "kept"])
def test_a_service_that_could_not_be_moved_stays_where_it_was_until_it_is_published_again(
    sandbox, world, intranet, deleted
):
    world.network.install()
    agent = sandbox.start_agent().wait_until_listening()
    first = intranet.wait_for_declaration()
    wait_for_one_onion_service(world, intranet)
    client = IpcClient(sandbox).log_in()
    moved = Listener(("127.0.0.1", 0), web_server("Moved"))

    # The edit deletes the service, or is refused that and keeps it, and is refused making it again with its key.
    if not deleted:
        world.daemon.answer("DEL_ONION", "551 Internal error\r\n")
    world.daemon.answer(world.daemon.remakes_service, "550 Onion address collision\r\n")
    request = {"tenant_type": "service", "tenant_name": intranet.name, "ip_address": "127.0.0.1"}
    assert client.call("edit_tenant", {**request, "port": moved.port}) == {"edited": True}

    # Deleted, it is made again where it was; kept, it stays there. Either way the manager is told so.
    world.daemon.wait_for_command(world.daemon.remakes_service, 2 if deleted else 1)
    wait_for(lambda: intranet.declarations[-1].port == first.port, "the service declared where it was")
    wait_for_the_declared_service_alone(world, intranet)
    assert intranet.declarations[-1].onion == first.onion
    assert_told_where_served(world, intranet.declarations[-1], first.port, "Hello from intranet")

    # After a pause, with no login, a new one is made where the record says, which supersedes the first once it exists.
    connections = len(world.daemon.sessions)
    wait_for(lambda: intranet.declarations[-1].onion != first.onion, "the new service declared", timeout=30)
    wait_for_the_declared_service_alone(world, intranet)
    assert_told_where_served(world, intranet.declarations[-1], moved.port, "Moved")
    assert len(world.daemon.sessions) == connections
    deletion = f"DEL_ONION {first.onion.removesuffix('.onion')}"
    assert world.daemon.commands_like("DEL_ONION") == [deletion] * 2
    commands = world.daemon.commands
    superseded = len(commands) - 1 - commands[::-1].index(deletion)
    assert any(world.daemon.makes_new_service(line) and line.endswith(f":{moved.port}") for line in commands[:superseded])
    assert "incorrect DEL_ONION response code: 552" not in agent.log()


@pytest.mark.time_limit(180)
def test_a_daemon_that_answered_nothing_gets_the_service_and_its_keys_from_the_last_login_only(
    sandbox, world, intranet
):
    world.network.install()
    agent = sandbox.start_agent()
    wait_for_keys(world, intranet)
    world.daemon.ignore()

    session = intranet.wait_for_session()
    for count in range(2, 13):
        asked = len(world.manager.received(Command.LIST_USERS))
        if count == 12:
            # A daemon that answered nothing is given again what it left unanswered once it has restarted.
            world.daemon.behave()
            world.daemon.restart()
        else:
            world.daemon.drop_connections()
        wait_for(lambda: len(world.daemon.command_logins()) == count, f"login {count}, and a command after it")
        # Each login asks the manager for the users again.
        wait_for(lambda: len(world.manager.received(Command.LIST_USERS)) > asked, f"the users after login {count}")

    # Each login's replay ends with the audit: once the last is queued, a command queued after it comes after them all.
    audit = "DISABLE_ZOLVANE_AUTHENTICATION"
    agent.wait_for_log(f"Added new control command {audit}", count=12)
    assert IpcClient(sandbox).log_in().call("set_authentication_audit", {"enable": 1}) == {"success": 1}
    wait_for(lambda: "ENABLE_ZOLVANE_AUTHENTICATION" in world.daemon.command_logins()[-1].lines, "the command queued after the replay")

    def received(word):
        # Besides the command written before the login.
        return [line for line in world.daemon.command_logins()[-1].lines[3:] if line.startswith(word)]

    assert len(received("ADD_ONION")) == 1
    # Unless it was still unsent when the audit was switched on.
    assert len(received(audit)) <= 1
    wait_for_keys(world, intranet)
    wait_for_one_onion_service(world, intranet)
    # One login's worth: the login says each user's key twice (its own and the manager's list), and the new address
    # gets them once more.
    assert len(received("ADD_ZOLVANE_PUB_KEY")) <= 2 * 2 + 2 + 1


def test_access_records_sent_together_all_reach_the_manager(sandbox, world, intranet):
    sandbox.start_agent().wait_until_listening(FEED_PORT)
    onion = intranet.wait_for_declaration().onion
    feed = WebSocketClient(f"ws://127.0.0.1:{FEED_PORT}")

    for time, user in enumerate(["alice", "bob"]):
        feed.send(json.dumps([time, "login", "org", user, "10.0.0.1", onion]))

    wait_for(lambda: [record["time"] for record in intranet.access_records] == [0, 1])


def test_a_portal_service_is_reached_through_the_tunnel_and_follows_its_address(sandbox, world):
    authority = Authority(sandbox.workspace / "authority")
    server = TunnelServer(tls(authority.context("localhost")))
    local, elsewhere = LocalService(), LocalService("127.0.0.2")
    desk = world.manager.add_published_service("desk", port=local.port)
    desk.portal = Portal("localhost", server.port, token=os.urandom(8).hex())
    server.add_service(desk.uuid, desk.portal.token)
    world.write_tenant(desk, portal=True, portal_service_type="ssh")
    agent = sandbox.start_agent(env={"SSL_CERT_FILE": str(authority.file)})

    with server.open_channel(desk.uuid) as remote, local.accept() as service:
        assert_carries(remote, service, size=200_000)
        assert_half_closes(remote, service)

    login = server.wait_for_login(desk.uuid)
    assert desk.wait_for_session().reconfigure(3389, "127.0.0.2", elsewhere.port, "rdp", True)
    wait_for(lambda: server.wait_for_login(desk.uuid) is not login, "the moved service's login")

    with server.open_channel(desk.uuid) as remote, elsewhere.accept() as service:
        assert_carries(remote, service)
        assert_half_closes(service, remote)
    saved = world.saved_tenant(desk.name)
    assert (saved["portal_service_type"], saved["has_portal_credentials"]) == ("rdp", True)
    stays_true(lambda: not world.daemon.state.onion_services)

    # Nor does a new login of the daemon, whose synchronisation declares the connected services again.
    world.daemon.drop_connections()
    world.daemon.wait_for_command("DISABLE_ZOLVANE_AUTHENTICATION", 2)
    stays_true(lambda: not world.daemon.state.onion_services and not world.daemon.commands_like("ADD_ONION"))
    assert desk.portal.token not in agent.log()


def served(world, declaration):
    """The onion service that the daemon holds at the declared address."""
    return wait_for(lambda: world.daemon.state.onion_services.get(declaration.onion), declaration.onion)


def assert_told_where_served(world, declaration, port, page):
    """The manager is told the front port and target that the daemon serves, and they lead to the service."""
    service = served(world, declaration)
    assert (declaration.virtual_port, declaration.port) == (port, port)
    assert (service.virtual_port, service.port) == (port, port)
    assert page_at(world, declaration) == page


def test_an_edit_that_names_no_front_port_moves_it_for_good(sandbox, world, intranet):
    world.network.install()
    agent = sandbox.start_agent().wait_until_listening()
    intranet.wait_for_declaration()
    client = IpcClient(sandbox).log_in()
    moved = Listener(("127.0.0.1", 0), web_server("Moved"))

    request = {"tenant_type": "service", "tenant_name": intranet.name, "ip_address": "127.0.0.1"}
    assert client.call("edit_tenant", {**request, "port": moved.port}) == {"edited": True}
    wait_for(lambda: intranet.declarations[-1].port == moved.port, "the edit declared")
    assert_told_where_served(world, intranet.declarations[-1], moved.port, "Moved")
    assert world.saved_tenant(intranet.name)["virtual_port"] == moved.port
    for text in [f"Locking tenant {intranet.name} for editing", f"Unlocking tenant {intranet.name} after editing"]:
        assert text in agent.log()

    # Each makes a new service, published from the record and the file.
    for change in ["login", "restart"]:
        earlier = intranet.declarations[-1].onion
        if change == "login":
            world.daemon.drop_connections()
        else:
            agent.restart()
        wait_for(lambda: intranet.declarations[-1].onion != earlier, f"the service declared after the {change}")
        assert_told_where_served(world, intranet.declarations[-1], moved.port, "Moved")
        wait_for_the_declared_service_alone(world, intranet)


def test_a_move_whose_answer_was_lost_leaves_one_service(sandbox, world, intranet):
    world.network.install()
    sandbox.start_agent().wait_until_listening()
    first = intranet.wait_for_declaration()
    wait_for_one_onion_service(world, intranet)
    client = IpcClient(sandbox).log_in()
    moved = Listener(("127.0.0.1", 0), web_server("Moved"))

    # The daemon moves the service, and the connection goes before its answer: written again, the move is a collision.
    world.daemon.cut_reply(world.daemon.remakes_service)
    connections = len(world.daemon.sessions)
    request = {"tenant_type": "service", "tenant_name": intranet.name, "ip_address": "127.0.0.1"}
    assert client.call("edit_tenant", {**request, "port": moved.port}) == {"edited": True}
    world.daemon.wait_for_command(world.daemon.remakes_service, count=2)
    # It keeps its address, which the daemon held all along.
    wait_for(lambda: intranet.declarations[-1] == first._replace(port=moved.port, virtual_port=moved.port), "the move")
    # The login's new service, made behind the move, is superseded.
    made = wait_for(lambda: made_anew_since(world, connections), "the login's new service")[0]
    world.daemon.wait_for_command(deletion_of(made))
    wait_for_the_declared_service_alone(world, intranet)
    assert_told_where_served(world, intranet.declarations[-1], moved.port, "Moved")


@pytest.mark.parametrize("change", ["edit", "reconfiguration"])
def test_a_change_during_the_first_publication_is_served_by_the_one_service(
    sandbox, world, intranet, change
):
    world.network.install()
    release = world.daemon.hold("ADD_ONION")
    if change == "edit":
        # The edit asks for a service of its own, which the daemon refuses.
        world.daemon.answer("ADD_ONION", "550 Onion address collision\r\n")
    agent = sandbox.start_agent().wait_until_listening()
    world.daemon.wait_for_command("ADD_ONION")
    moved = Listener(("127.0.0.1", 0), web_server("Moved"))

    if change == "edit":
        client = IpcClient(sandbox).log_in()
        request = {"tenant_type": "service", "tenant_name": intranet.name, "ip_address": "127.0.0.1"}
        assert client.call("edit_tenant", {**request, "port": moved.port}) == {"edited": True}
    else:
        assert intranet.wait_for_session().reconfigure(moved.port, "127.0.0.1", moved.port)
        agent.wait_for_log("Old onion address was empty for tenant 'intranet'")
    release.set()

    wait_for(lambda: intranet.declarations and intranet.declarations[-1].port == moved.port)
    wait_for_the_declared_service_alone(world, intranet)
    assert_told_where_served(world, intranet.declarations[-1], moved.port, "Moved")


def test_a_reconfiguration_during_the_first_publication_that_the_daemon_refuses_keeps_the_first_service(
    sandbox, world, intranet
):
    world.network.install()
    release = world.daemon.hold("ADD_ONION")
    world.daemon.answer(world.daemon.remakes_service, "550 Onion address collision\r\n")
    agent = sandbox.start_agent().wait_until_listening()
    world.daemon.wait_for_command("ADD_ONION")
    moved = Listener(("127.0.0.1", 0), web_server("Moved"))
    assert intranet.wait_for_session().reconfigure(moved.port, "127.0.0.1", moved.port)
    agent.wait_for_log("Old onion address was empty for tenant 'intranet'")

    release.set()

    # The move deletes the new service and is refused making it again elsewhere: it is made again where it was.
    world.daemon.wait_for_command(world.daemon.remakes_service, 2)
    declaration = intranet.wait_for_declaration()
    wait_for_the_declared_service_alone(world, intranet)
    assert_told_where_served(world, declaration, intranet.port, "Hello from intranet")


def test_a_service_that_cannot_be_moved_is_declared_where_the_daemon_serves_it(sandbox, world, intranet):
    world.network.install()
    release = threading.Event()
    onions = []

    # The daemon's key holds a control character, so that no command can make the service again with it.
    def answer_when_released(session, received):
        release.wait()
        onions.append(onion_keys.address_of(key_of(received)))
        service_id = onions[-1].removesuffix(".onion")
        session.reply(received, f"250-ServiceID={service_id}\r\n250-PrivateKey=ED25519-V3:ab\x01cd\r\n250 OK\r\n")

    world.daemon.on("ADD_ONION", answer_when_released)
    agent = sandbox.start_agent().wait_until_listening()
    world.daemon.wait_for_command("ADD_ONION")
    moved = Listener(("127.0.0.1", 0), web_server("Moved"))
    assert intranet.wait_for_session().reconfigure(moved.port, "127.0.0.1", moved.port)
    agent.wait_for_log("Old onion address was empty for tenant 'intranet'")

    release.set()

    declaration = intranet.wait_for_declaration()
    agent.wait_for_log("Failed to move the onion service of tenant intranet")
    declared = (declaration.onion, declaration.virtual_port, declaration.port)
    assert declared == (onions[0], intranet.port, intranet.port)


def key_of(add_onion):
    """The key that an ADD_ONION line brings."""
    return add_onion.split()[1].removeprefix("ED25519-V3:")


def test_an_add_onions_answer_that_names_another_tenants_service_gives_nobody_access_to_it(sandbox, world, intranet):
    extranet = world.add_service_tenant("extranet", users=["carol"])
    world.network.install()
    sandbox.start_agent().wait_until_listening()
    wait_for_keys(world, intranet)
    wait_for_keys(world, extranet)
    theirs = extranet.declarations[-1].onion
    asked = []

    # The next publication of intranet is answered with extranet's address.
    def naming_theirs(session, received):
        asked.append(onion_keys.address_of(key_of(received)))
        session.reply(received, f"250-ServiceID={theirs.removesuffix('.onion')}\r\n250 OK\r\n")

    world.daemon.on(lambda line: line.startswith("ADD_ONION ") and line.endswith(f":{intranet.port}"), naming_theirs)
    intranet.wait_for_session().error()
    wait_for(lambda: asked, "intranet's next ADD_ONION")

    # What intranet asked for may have been made for nobody: it is deleted.
    wait_for(lambda: world.daemon.commands_like(f"DEL_ONION {asked[0].removesuffix('.onion')}"), "its deletion")
    client = IpcClient(sandbox).log_in()
    assert client.call("disconnect_tenants", {"tenant_type": "service", "tenants": [intranet.name]})["tenants"][0]["ack"]

    def extranet_alone():
        keys = {name.user for name in world.daemon.state.public_keys if name.onion == theirs}
        return theirs in world.daemon.state.onion_services and keys == {"carol"}

    stays_true(extranet_alone, "extranet's service, with carol's key alone", seconds=3)
    assert world.saved_tenant(intranet.name).get("onion_address") != theirs
    assert all(declaration.onion != theirs for declaration in intranet.declarations)
    assert not world.daemon.commands_like(f"DEL_ONION {theirs.removesuffix('.onion')}")
    assert not world.daemon.commands_like(f"DEL_ZOLVANE_PUB_KEY_ONION {theirs}")


def published_with_deletions_refused(sandbox, world, intranet):
    """The agent, the tenant's first declaration, a logged-in client and the switch of the tenant, once its service is
    published and the daemon refuses every DEL_ONION."""
    world.network.install()
    agent = sandbox.start_agent().wait_until_listening()
    first = intranet.wait_for_declaration()
    wait_for_one_onion_service(world, intranet)
    client = IpcClient(sandbox).log_in()
    world.daemon.answer("DEL_ONION", "551 Internal error\r\n")
    return agent, first, client, {"tenant_type": "service", "tenants": [intranet.name]}


@pytest.mark.parametrize(
    ("withdrawal", "then"),
    [("disconnection", "pause"), ("deactivation", "pause"), ("disconnection", "restart")],
    ids=["disconnection", "deactivation", "restart"],
)
def test_a_withdrawn_service_whose_deletion_was_refused_stays_named_until_it_is_deleted(
    sandbox, world, intranet, withdrawal, then
):
    agent, first, client, switch = published_with_deletions_refused(sandbox, world, intranet)
    if withdrawal == "disconnection":
        assert client.call("disconnect_tenants", switch)["tenants"][0]["ack"]
    else:
        assert intranet.wait_for_session().reconfigure(0, "0.0.0.0", 0)
    world.daemon.wait_for_command("DEL_ONION")

    def named():
        return world.saved_tenant(intranet.name).get("onion_address") == first.onion

    stays_true(named, "the refused deletion's address in the file", seconds=1)
    if then == "pause":
        # Asked for again a few seconds later.
        wait_for(lambda: not world.daemon.state.onion_services, "the service deleted again")
        wait_for_the_address_forgotten(world, intranet)
    else:
        # The next run deletes it, superseded by the service that its connection makes.
        agent.restart()
        agent.wait_until_listening()
        client = IpcClient(sandbox).log_in()
        assert client.call("connect_tenants", switch)["tenants"][0]["ack"]
        wait_for(lambda: intranet.declarations[-1].onion != first.onion, "a new service declared")
        wait_for_the_declared_service_alone(world, intranet)
    deletion = f"DEL_ONION {first.onion.removesuffix('.onion')}"
    assert world.daemon.commands_like(deletion) == [deletion] * 2


@pytest.mark.parametrize("then", ["connection", "login"])
def test_a_service_whose_deletion_was_refused_is_deleted_later(sandbox, world, intranet, then):
    agent, first, client, switch = published_with_deletions_refused(sandbox, world, intranet)
    if then == "connection":
        assert client.call("disconnect_tenants", switch)["tenants"][0]["ack"]
        world.daemon.wait_for_command("DEL_ONION")
        assert client.call("connect_tenants", switch)["tenants"][0]["ack"]
    else:
        # The new service of the login supersedes the first, whose deletion is refused.
        world.daemon.drop_connections()
        wait_for(lambda: intranet.declarations[-1].onion != first.onion, "the second service declared")
        world.daemon.wait_for_command("DEL_ONION")
        second = intranet.declarations[-1].onion
        world.daemon.drop_connections()
        wait_for(lambda: intranet.declarations[-1].onion not in (first.onion, second), "the third")

    wait_for(lambda: intranet.declarations[-1].onion != first.onion, "a new service declared")
    wait_for_the_declared_service_alone(world, intranet)
    deletion = f"DEL_ONION {first.onion.removesuffix('.onion')}"
    assert world.daemon.commands_like(deletion) == [deletion] * 2
    assert "incorrect DEL_ONION response code: 552" not in agent.log()


def test_a_deactivated_service_is_withdrawn_with_its_users_keys(sandbox, world, intranet):
    world.network.install()
    agent = sandbox.start_agent()
    wait_for_keys(world, intranet)
    onion = intranet.declarations[-1].onion

    assert intranet.wait_for_session().reconfigure(0, "0.0.0.0", 0)

    agent.wait_for_log("Disconnected tenant 'intranet'")
    wait_for(lambda: not world.daemon.state.onion_services, "the service withdrawn")
    wait_for(lambda: all(name.onion != onion for name in world.daemon.state.public_keys), "its keys")
    wait_for_the_address_forgotten(world, intranet)


def test_a_service_moved_to_no_final_port_is_deleted_by_a_run_that_does_not_publish_it(sandbox, world, intranet):
    world.network.install()
    agent = sandbox.start_agent()
    intranet.wait_for_declaration()
    # Not a deactivation, whose address is 0.0.0.0: the service forwards to port 0 of its host, which no login
    # publishes.
    assert intranet.wait_for_session().reconfigure(80, "127.0.0.1", 0)
    wait_for(lambda: [s.port for s in world.daemon.state.onion_services.values()] == [0], "the service moved")

    # The next run's tenant is connected before its login, which finds the service left over.
    sessions = len(intranet.sessions)
    logins = restart_while_the_daemon_is_away(world, agent)
    wait_for(lambda: intranet.sessions[sessions:] and intranet.sessions[-1].synchronised, "the tenant connected again")
    logins.set()

    wait_for(lambda: not world.daemon.state.onion_services, "the left-over service deleted")


def carried_out_when_released(daemon):
    """The daemon carries out the next first publication once the first event returned is set, also if the connection
    that asked for it has ended meanwhile, and answers it if it has not; then it sets the second."""
    release, carried_out = threading.Event(), threading.Event()

    def carry_out(session, received):
        release.wait()
        reply = daemon.execute(received)
        carried_out.set()
        if session.is_open:
            session.reply(received, reply)

    daemon.on(daemon.makes_new_service, carry_out)
    return release, carried_out


def restart_while_the_daemon_is_away(world, agent):
    """Restarts the agent while its connections to the daemon are down, and the daemon keeps what it holds: the new
    run's logins wait until the returned event is set."""
    logins = world.daemon.hold("AUTHENTICATE", times=2)
    world.daemon.drop_connections()
    agent.restart()

    def waiting():
        return sum(line.startswith("AUTHENTICATE") for s in world.daemon.open_sessions() for line in s.lines)

    wait_for(lambda: waiting() == 2, "both logins of the new run waiting")
    return logins


def wait_for_one_service_each(world, services):
    """Until the daemon holds one onion service for each service, the one declared last, at its declared ports, and
    keeps them."""

    def one_each():
        declared = [service.declarations[-1] for service in services if service.declarations]
        published = world.daemon.state.onion_services
        return (
            len(declared) == len(services)
            and set(published) == {declaration.onion for declaration in declared}
            and all(
                (published[d.onion].virtual_port, published[d.onion].port) == (d.virtual_port, d.port)
                for d in declared
            )
        )

    wait_for(one_each, "one onion service for each service, where it was declared")
    stays_true(one_each, "one onion service for each service, where it was declared", seconds=3)


@pytest.mark.parametrize("then", ["login", "restart"])
def test_two_services_with_one_target_and_front_port_are_two_onion_services(sandbox, world, intranet, then):
    world.network.install()
    twin = world.manager.add_published_service("twin", port=intranet.port, users=["carol"])
    world.write_tenant(twin)
    agent = sandbox.start_agent()
    wait_for_one_service_each(world, [intranet, twin])
    connections = len(world.daemon.sessions)
    sessions = [len(intranet.sessions), len(twin.sessions)]

    if then == "login":
        world.daemon.drop_connections()
    else:
        # Both connect to their manager before the new run's login: their publications, queued before it, go after it.
        logins = restart_while_the_daemon_is_away(world, agent)
        def connected_again():
            again = [service.sessions[count:] for service, count in zip([intranet, twin], sessions)]
            return all(later and later[-1].synchronised for later in again)

        wait_for(connected_again, "both connected again")
        logins.set()

    for service, count in zip([intranet, twin], sessions):
        if then == "login":
            wait_for_a_declaration_made_since(world, service, connections)
        else:
            wait_for_a_new_session_to_declare(service, count)
    wait_for_one_service_each(world, [intranet, twin])
    assert intranet.declarations[-1].onion != twin.declarations[-1].onion
    # The keys that the agent made are in the tenant files alone.
    assert not [key for key, *_ in world.daemon.state.onion_services.values() if key[:20] in agent.whole_log()]


@pytest.mark.parametrize("then", ["login", "restart"])
def test_a_publication_whose_answer_was_lost_leaves_no_service_for_nobody(sandbox, world, intranet, then):
    world.network.install()
    if then == "login":
        # The daemon makes the service, and the connection goes before its answer.
        world.daemon.cut_reply(world.daemon.makes_new_service)
        sandbox.start_agent()
    else:
        # The daemon makes it once the agent that asked for it has gone, and before the next run logs in.
        release, carried_out = carried_out_when_released(world.daemon)
        agent = sandbox.start_agent()
        world.daemon.wait_for_command(world.daemon.makes_new_service)
        logins = restart_while_the_daemon_is_away(world, agent)
        release.set()
        assert carried_out.wait(10)
        logins.set()

    wait_for_one_service_each(world, [intranet])
    assert page_at(world, intranet.declarations[-1]) == "Hello from intranet"


@pytest.mark.time_limit(120)
def test_a_publication_carried_out_after_the_next_run_deleted_its_address_is_deleted_after_the_pause(
    sandbox, world, intranet
):
    world.network.install()
    # The daemon carries out the ended run's publication only once it has told the next run that it has no such
    # service, and the next run's own service is made and declared.
    release, carried_out = carried_out_when_released(world.daemon)
    agent = sandbox.start_agent()
    late = onion_keys.address_of(key_of(world.daemon.wait_for_command(world.daemon.makes_new_service)))
    sessions = len(intranet.sessions)
    restart_while_the_daemon_is_away(world, agent).set()
    world.daemon.wait_for_command(deletion_of(late))
    wait_for_a_new_session_to_declare(intranet, sessions)
    release.set()
    assert carried_out.wait(10)
    assert late in world.daemon.state.onion_services

    # Asked again after the first pause of 5 s.
    wait_for(lambda: late not in world.daemon.state.onion_services, "the late service deleted", timeout=10)
    wait_for_one_service_each(world, [intranet])
    assert late not in world.network.folder.joinpath("onion_services.json").read_text()


def test_a_publication_left_unanswered_for_a_tenant_that_went_meanwhile_leaves_no_service(sandbox, world, intranet):
    world.network.install()
    # The daemon makes the service and the connection goes before its answer; the next run of logins waits while the
    # tenant is disconnected, and the publication written again loses its answer too.
    held = world.daemon.hold("AUTHENTICATE", skip=2)
    world.daemon.cut_reply("ADD_ONION", times=2)
    agent = sandbox.start_agent().wait_until_listening()
    world.daemon.wait_for_command("ADD_ONION")

    def logins():
        return sum(line.startswith("AUTHENTICATE") for s in world.daemon.sessions for line in s.lines)

    wait_for(lambda: logins() == 3, "the commands connection's next login waiting")
    client = IpcClient(sandbox).log_in()
    switch = {"tenant_type": "service", "tenants": [intranet.name]}
    assert client.call("disconnect_tenants", switch)["tenants"][0]["ack"]
    held.set()

    # Written again on the next commands connection.
    wait_for(lambda: adds_since(world, 1), "the publication written again")
    agent.wait_for_log("unanswered on two connections")

    def withdrawn():
        return not world.daemon.state.onion_services

    wait_for(withdrawn, "no onion service")
    stays_true(withdrawn, "no onion service", seconds=3)


def test_a_publication_whose_answer_was_lost_and_whose_next_writes_were_refused_leaves_no_service(
    sandbox, world, intranet
):
    world.network.install()
    # The daemon makes the service and the connection goes before its answer; written again it is refused, and so is
    # the publication made again after the pause (the login leaves the tenant to the one still in its queue): the
    # daemon is to hold none for the tenant until its publication is made again, after a longer pause, as one service.
    world.daemon.cut_reply(world.daemon.makes_new_service)
    world.daemon.answer("ADD_ONION", "551 Internal error\r\n", times=2)
    sandbox.start_agent()
    wait_for(lambda: len(adds_since(world, 1)) >= 2, "the publication made again after the pause", timeout=15)

    wait_for(lambda: not world.daemon.state.onion_services, "the service deleted", timeout=10)
    assert not intranet.declarations
    wait_for(lambda: intranet.declarations, "the declaration", timeout=30)
    wait_for_one_onion_service(world, intranet)


@pytest.mark.parametrize("then", ["login", "restart"])
def test_a_move_whose_answer_was_lost_and_whose_next_write_was_refused_leaves_one_service(
    sandbox, world, intranet, then
):
    world.network.install()
    agent = sandbox.start_agent().wait_until_listening()
    intranet.wait_for_declaration()
    wait_for_one_onion_service(world, intranet)
    client = IpcClient(sandbox).log_in()
    moved = Listener(("127.0.0.1", 0), web_server("Moved"))

    # The daemon moves the service and the connection goes before its answer; written again, the move is refused.
    world.daemon.cut_reply(world.daemon.remakes_service)
    world.daemon.answer(world.daemon.remakes_service, "551 Internal error\r\n")
    connections = len(world.daemon.sessions)
    request = {"tenant_type": "service", "tenant_name": intranet.name, "ip_address": "127.0.0.1"}
    assert client.call("edit_tenant", {**request, "port": moved.port}) == {"edited": True}
    world.daemon.wait_for_command(world.daemon.remakes_service, count=2)
    if then == "restart":
        sessions = len(intranet.sessions)
        restart_while_the_daemon_is_away(world, agent).set()
        # The new run's own publication, declared on its session with the service's manager.
        wait_for_a_new_session_to_declare(intranet, sessions)
    else:
        # The edit declares the moved service at once; the login's new one comes after.
        wait_for_a_declaration_made_since(world, intranet, connections)
    wait_for_one_service_each(world, [intranet])
    assert_told_where_served(world, intranet.declarations[-1], moved.port, "Moved")


@pytest.mark.parametrize("then", ["answer", "restart"])
def test_a_service_deactivated_while_its_publication_is_awaited_stays_withdrawn(sandbox, world, intranet, then):
    world.network.install()
    release, carried_out = carried_out_when_released(world.daemon)
    agent = sandbox.start_agent()
    world.daemon.wait_for_command(world.daemon.makes_new_service)

    assert intranet.wait_for_session().reconfigure(0, "0.0.0.0", 0)
    agent.wait_for_log("Disconnected tenant 'intranet'")
    if then == "answer":
        release.set()
        assert carried_out.wait(10)
    else:
        # The answer goes to a run that has ended.
        logins = restart_while_the_daemon_is_away(world, agent)
        release.set()
        assert carried_out.wait(10)
        logins.set()
        world.daemon.wait_for_logins()

    def withdrawn():
        return not world.daemon.state.onion_services

    wait_for(withdrawn, "no onion service")
    stays_true(withdrawn, "no onion service", seconds=3)
    assert not [line for line in world.daemon.commands_like("ADD_ONION") if line.endswith(":0")]
    assert not intranet.declarations


def test_a_move_made_with_a_key_kept_from_a_deleted_service_is_named_before_it_is_sent(sandbox, world, intranet):
    world.network.install()
    agent = sandbox.start_agent().wait_until_listening()
    intranet.wait_for_declaration()
    client = IpcClient(sandbox).log_in()
    switch = {"tenant_type": "service", "tenants": [intranet.name]}
    assert client.call("disconnect_tenants", switch)["tenants"][0]["ack"]
    wait_for(lambda: not world.daemon.state.onion_services, "the service withdrawn")
    wait_for_the_address_forgotten(world, intranet)

    # A new run knows the file's key but no longer its address; the publication at the connection is refused, so the
    # edit finds the key alone. The daemon moves the service, and the connection goes before its answer.
    agent.restart().wait_until_listening()
    world.daemon.answer(world.daemon.makes_new_service, "551 Internal error\r\n")
    client = IpcClient(sandbox).log_in()
    made = len(world.daemon.commands_like("ADD_ONION"))
    assert client.call("connect_tenants", switch)["tenants"][0]["ack"]
    world.daemon.wait_for_command("ADD_ONION", made + 1)
    moved = Listener(("127.0.0.1", 0), web_server("Moved"))
    world.daemon.cut_reply("ADD_ONION")
    request = {"tenant_type": "service", "tenant_name": intranet.name, "ip_address": "127.0.0.1"}
    assert client.call("edit_tenant", {**request, "port": moved.port}) == {"edited": True}

    wait_for_one_service_each(world, [intranet])
    assert_told_where_served(world, intranet.declarations[-1], moved.port, "Moved")


def deletion_of(address):
    return f"DEL_ONION {address.removesuffix('.onion')}"


@pytest.mark.time_limit(240)
def test_an_agent_restart_deletes_the_running_service_only_once_its_new_one_exists(sandbox, world):
    service = world.add_service_tenant("intranet", users=["alice"])
    world.network.install()
    agent = sandbox.start_agent()
    service.wait_for_declaration()
    reconnect_in_turn(world, service, 5)
    sessions = len(service.sessions)
    world.network.kill_daemon()
    wait_for_a_new_session_to_declare(service, sessions)
    wait_for_one_onion_service(world, service)
    running = service.declarations[-1].onion
    commands = len(world.daemon.commands)

    sessions = len(service.sessions)
    agent.restart()

    wait_for_a_new_session_to_declare(service, sessions)
    wait_for_one_onion_service(world, service)
    assert service.declarations[-1].onion != running
    since = world.daemon.commands[commands:]
    deleted = since.index(deletion_of(running))
    # The daemon answers one command before it reads the next: what came before the deletion was answered first.
    assert any(world.daemon.makes_new_service(line) for line in since[:deleted]), since
    assert page_at(world, service.declarations[-1]) == "Hello from intranet"


@pytest.mark.time_limit(240)
def test_a_restart_that_loads_many_tenants_deletes_the_running_service_only_once_its_new_one_exists(sandbox, world):
    """The daemon's first login comes while the agent still loads 1,000 switched-off tenants: its pass waits for them."""
    service = world.add_service_tenant("intranet", users=["alice"])
    world.network.install()
    agent = sandbox.start_agent()
    wait_for_keys(world, service)
    wait_for_one_onion_service(world, service)
    running = service.declarations[-1].onion
    agent.kill()
    for number in range(1000):
        name = f"off{number}"
        document = {**service.tenant_document(), "name": name, "uuid": str(uuid.uuid4()), "enabled": False}
        world.tenant_file(name).write_text(json.dumps(document))
    commands = len(world.daemon.commands)

    sessions = len(service.sessions)
    agent.restart()

    wait_for_a_new_session_to_declare(service, sessions)
    wait_for_one_onion_service(world, service)
    # What the test is about: the login came before the tenants were loaded, let alone launched.
    log = agent.log()
    assert log.index("Control command SAFECOOKIE authentication successful") < log.index(
        "Successfully loaded 1001 config files"
    )
    since = world.daemon.commands[commands:]
    deleted = since.index(deletion_of(running))
    assert any(world.daemon.makes_new_service(line) for line in since[:deleted]), since
    assert page_at(world, service.declarations[-1]) == "Hello from intranet"


def test_a_service_whose_publication_is_in_flight_at_the_daemons_login_is_published_once(sandbox, world, intranet):
    world.network.install()
    # The publication that the service's manager asked for is written, and the connection goes before its answer: the
    # next login writes it again, and publishes nothing more.
    world.daemon.ignore(world.daemon.makes_new_service, times=1)
    sandbox.start_agent()
    world.daemon.wait_for_command(world.daemon.makes_new_service)
    world.daemon.wait_for_logins()
    world.daemon.drop_connections()

    wait_for_one_service_each(world, [intranet])
    assert len({key_of(line) for line in world.daemon.commands_like("ADD_ONION")}) == 1
    assert len(intranet.declarations) == 1
    assert not world.daemon.commands_like("DEL_ONION")
    wait_for_keys(world, intranet)


@pytest.mark.time_limit(120)
def test_a_publication_whose_record_cannot_be_saved_is_made_once_it_can(sandbox, world, intranet):
    """A folder stands where the onion services' record is to be replaced: nothing is sent until it can be saved."""
    world.network.install()
    record = world.network.folder / "onion_services.json"
    record.mkdir()
    agent = sandbox.start_agent()
    agent.wait_for_log("is not published: the onion services' record could not be saved")
    assert not world.daemon.commands_like("ADD_ONION")

    record.rmdir()

    # Tried again after 5 s, doubling with each failure in a row.
    declaration = wait_for(lambda: intranet.declarations, "the declaration", timeout=30)[0]
    assert declaration.onion in record.read_text()
    assert page_at(world, declaration) == "Hello from intranet"
    wait_for_keys(world, intranet)


@pytest.mark.time_limit(120)
def test_a_refused_publication_is_made_again_after_a_pause_with_no_login(sandbox, world, intranet):
    """The daemon refuses the tenant's first ADD_ONION: the service follows after 5 s, on the same connections."""
    world.daemon.answer("ADD_ONION", "551 Internal error\r\n")
    agent = sandbox.start_agent()
    world.daemon.wait_for_command("ADD_ONION")
    agent.wait_for_log("The onion service of tenant intranet is published again in 5 s.")
    connections = len(world.daemon.sessions)
    assert not intranet.declarations

    declaration = wait_for(lambda: intranet.declarations, "the declaration", timeout=30)[0]
    assert len(world.daemon.commands_like("ADD_ONION")) == 2
    assert len(world.daemon.sessions) == connections
    assert page_at(world, declaration) == "Hello from intranet"
    wait_for_keys(world, intranet)


def reconnect_to_the_daemon(world, agent):
    world.daemon.wait_for_logins()
    world.daemon.drop_connections()


def restart_the_agent(world, agent):
    agent.restart()


def restart_while_the_manager_is_away(world, agent, daemon_restarts=False):
    """The new run finds the manager unreachable for 20 s, and the daemon restarts meanwhile if `daemon_restarts`."""
    world.manager.online = False
    agent.restart()
    time.sleep(5)
    if daemon_restarts:
        world.network.kill_daemon()
    time.sleep(15)
    world.manager.online = True


def restart_while_the_manager_and_daemon_are_away(world, agent):
    restart_while_the_manager_is_away(world, agent, daemon_restarts=True)


@pytest.mark.time_limit(240)
@pytest.mark.parametrize(
    "change, tenants",
    [
        (reconnect_to_the_daemon, 1),
        (restart_the_agent, 1),
        (restart_the_agent, 2),
        (restart_while_the_manager_is_away, 1),
        (restart_while_the_manager_and_daemon_are_away, 1),
    ],
    ids=["reconnection", "restart", "restart-two-tenants", "restart-manager-away", "restart-manager-daemon-away"],
)
def test_a_published_services_users_are_let_in_at_every_moment(sandbox, world, change, tenants):
    services = [world.add_service_tenant("intranet", users=["alice", "bob"])]
    if tenants == 2:
        services.append(world.add_service_tenant("wiki", users=["alice", "carol"]))
    world.network.install()
    agent = sandbox.start_agent()
    for service in services:
        wait_for_keys(world, service)
    wait_for_one_service_each(world, services)
    earlier = {service.name: service.declarations[-1].onion for service in services}
    sessions = {service.name: len(service.sessions) for service in services}
    since = len(world.daemon.access_records)

    change(world, agent)

    for service in services:
        if change is reconnect_to_the_daemon:
            wait_for(lambda: service.declarations[-1].onion != earlier[service.name], "a new onion service")
        else:
            wait_for_a_new_session_to_declare(service, sessions[service.name])
        wait_for_keys(world, service)
    wait_for_one_service_each(world, services)
    assert world.daemon.lockouts(since) == [], "\n".join(str(line) for line, *_ in world.daemon.access_records[since:])
