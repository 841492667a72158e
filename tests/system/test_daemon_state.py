"""The daemon ends holding what the agent's state says, however its connection fails it."""

import math
import time

import pytest

from standins.cells import Command
from standins.checks import stays_true, wait_for
from standins.ipc_client import IpcClient
from standins.services import RemoteService

CORP = "corp.example"
ANSWER_LIMIT = 30
RECONNECTION = 3
DROPPED = "unanswered on two connections. Dropping it."


@pytest.fixture
def intranet(world):
    return world.add_service_tenant("intranet", users=["alice", "bob"])


@pytest.fixture
def driver(sandbox, world):
    """Logged in to a running daemon, with nothing in its queue or on the daemon's record."""
    world.network.install()
    driver = sandbox.start_built("tests/networks_driver")
    driver.wait_for_log("Finished Networks handler initialisation.")
    world.daemon.wait_for_logins()
    world.daemon.wait_for_command("getinfo")
    driver.send_line("circuits")
    driver.wait_for_log("circuits => ")
    world.daemon.commands.clear()
    return driver


def keys_of(daemon, user):
    return [name for name in daemon.state.private_keys if name.user.startswith(user)]


def start_with_alice_beside_a_list_that_never_comes(sandbox, world):
    """Alice's keys are loaded; bob's manager never lists his services, so every login's pass goes user by user."""
    wiki = world.network.add_web_service("wiki.corp")
    world.add_user_tenant("alice", services=[wiki])
    other = world.network.add_manager("other")
    world.add_user_tenant("bob", manager=other)
    other.hold(Command.LIST_INFO)
    agent = sandbox.start_agent()
    wait_for(lambda: keys_of(world.daemon, "alice"), "alice's keys")
    return agent


def set_audit(sandbox, enable):
    assert IpcClient(sandbox).log_in().call("set_authentication_audit", {"enable": int(enable)}) == {"success": 1}


@pytest.mark.time_limit(120)
def test_a_users_withdrawal_queued_while_the_daemon_is_away_takes_its_keys(sandbox, world):
    """Another user's list never comes, so the login's pass goes user by user, and this user is not one of them."""
    start_with_alice_beside_a_list_that_never_comes(sandbox, world)

    # Both logins wait for their answer while alice disconnects.
    release = world.daemon.hold("AUTHENTICATE", times=2)
    world.daemon.drop_connections()
    wait_for(lambda: sum(line.startswith("AUTHENTICATE") for s in world.daemon.sessions for line in s.lines) >= 4)
    client = IpcClient(sandbox).log_in()
    [item] = client.call("disconnect_tenants", {"tenant_type": "user", "tenants": ["alice"]})["tenants"]
    assert item["ack"] is True
    release.set()

    wait_for(lambda: not keys_of(world.daemon, "alice"), "alice's keys withdrawn", timeout=20)


@pytest.mark.time_limit(3 * (ANSWER_LIMIT + RECONNECTION) + 60)
def test_the_audit_that_the_daemon_ends_with_is_the_setting(sandbox, world):
    """Commands queued after one the daemon left unanswered do not overtake its later copies."""
    world.add_user_tenant("alice", enabled=False, connection_mode="manual_control_only")
    world.network.install()
    agent = sandbox.start_agent()
    world.daemon.wait_for_command("DISABLE_ZOLVANE_AUTHENTICATION")
    world.daemon.ignore("ENABLE_ZOLVANE_AUTHENTICATION", times=2)
    # The endpoint writes its token before its certificate.
    agent.wait_for_log("Started IPC Server")
    set_audit(sandbox, True)
    wait_for(lambda: world.daemon.commands.count("ENABLE_ZOLVANE_AUTHENTICATION") >= 2, "the second write", timeout=ANSWER_LIMIT + 15)
    # The login after the second holds the gateway, with the audit behind it.
    gateways = len(world.daemon.commands_like("ENABLE_ZOLVANE_GATEWAY"))
    release = world.daemon.hold("ENABLE_ZOLVANE_GATEWAY")
    agent.wait_for_log(DROPPED, timeout=ANSWER_LIMIT + 10)
    world.daemon.wait_for_command("ENABLE_ZOLVANE_GATEWAY", count=gateways + 1)

    set_audit(sandbox, False)
    agent.wait_for_log("Added new control command DISABLE_ZOLVANE_AUTHENTICATION", count=2)
    release.set()

    wait_for(lambda: world.daemon.commands.count("DISABLE_ZOLVANE_AUTHENTICATION") >= 2, "the audit switched off")
    stays_true(lambda: world.daemon.state.authentication is not True, "the audit off", seconds=3)
    audits = [line for line in world.daemon.commands if line.endswith("_ZOLVANE_AUTHENTICATION")]
    assert audits[-1] == "DISABLE_ZOLVANE_AUTHENTICATION"


@pytest.mark.time_limit(3 * (ANSWER_LIMIT + RECONNECTION) + 90)
def test_a_publication_that_the_daemon_never_answers_costs_no_further_login(sandbox, world, intranet):
    world.daemon.ignore("ADD_ONION")
    world.network.install()
    agent = sandbox.start_agent()

    agent.wait_for_log(DROPPED, timeout=3 * (ANSWER_LIMIT + RECONNECTION))
    # The rest of the network goes on; the audit comes last in a login's resynchronisation.
    wait_for(lambda: "DISABLE_ZOLVANE_AUTHENTICATION" in world.daemon.command_logins()[-1].lines, "the audit")
    logins, lists = len(world.daemon.command_logins()), len(world.manager.received(Command.LIST_USERS))
    stays_true(
        lambda: len(world.daemon.command_logins()) == logins and len(world.manager.received(Command.LIST_USERS)) == lists,
        "no login and no list",
        seconds=40,
    )
    assert len(agent.log_lines(DROPPED)) == 1


@pytest.mark.time_limit(2 * ANSWER_LIMIT + 60)
def test_a_reply_that_trickles_holds_the_queue_no_longer_than_the_answer_limit(world, driver):
    def trickle(session, _line):
        lines = ["250+circuit-status=\r\n", *(f"{n} BUILT $A~a PURPOSE=GENERAL\r\n" for n in range(12)), ".\r\n"]
        for line in [*lines, "250 OK\r\n"]:
            if not session.is_open:
                return
            session.reply(None, line)
            time.sleep(20)

    world.daemon.on("getinfo", trickle, times=1)
    driver.send_line("circuits")
    world.daemon.wait_for_command("getinfo")
    trickling = time.monotonic()
    driver.send_line("trace /behind")

    assert driver.wait_for_log("trace /behind => ", timeout=ANSWER_LIMIT + RECONNECTION + 15)
    waited = time.monotonic() - trickling
    print(f"The command behind the trickling reply was answered {waited:.1f} s after it was written.")
    assert waited <= ANSWER_LIMIT + RECONNECTION + 5
    assert driver.log_lines(f"No answer to getinfo circuit-status within {ANSWER_LIMIT} s")


@pytest.mark.time_limit(2 * (ANSWER_LIMIT + RECONNECTION) + 60)
def test_a_command_that_never_went_out_is_not_counted_as_written(world, driver):
    """Queued while the agent waits to connect again, the command is taken for writing on a connection that is gone."""
    world.daemon.ignore("CONFIGURE", times=1)
    closed = len(driver.log_lines("Connection closed by peer"))
    world.daemon.drop_connections()
    wait_for(lambda: len(driver.log_lines("Connection closed by peer")) >= closed + 2, "both connections lost")
    driver.send_line("trace /first")

    # Written on the next connection and left unanswered there: once.
    outcome = driver.wait_for_log("trace /first => ", timeout=2 * (ANSWER_LIMIT + RECONNECTION) + 10)
    assert outcome.endswith("true")
    assert world.daemon.commands.count("CONFIGURE_TRACEABILITY_LOGGER file /first %F %T 10") == 2
    assert not driver.log_lines(DROPPED)


def test_a_line_that_comes_before_a_command_was_written_answers_nothing(world, driver):
    def twice(session, _line):
        # Long enough for the next command to be waiting when the doubled answer comes.
        time.sleep(1)
        session.reply(None, "250 OK\r\n250 OK\r\n")

    world.daemon.on("CONFIGURE_TRACEABILITY_LOGGER file /a", twice, times=1)
    world.daemon.ignore("CONFIGURE_TRACEABILITY_LOGGER file /b", times=1)
    driver.send_line("trace /a")
    driver.send_line("trace /b")
    driver.wait_for_log("trace /a => true")
    stays_true(lambda: not driver.log_lines("trace /b => "), "the second command is still unanswered", seconds=3)


def public_keys_of(daemon, user):
    return [name for name in daemon.state.public_keys if name.user == user]


def onions_of(daemon, user):
    return {name.onion for name in keys_of(daemon, user)}


def hold_both_logins(daemon):
    """Drops the connections and keeps both logins waiting for their answer; set the result to let them in."""
    release = daemon.hold("AUTHENTICATE", times=2)
    daemon.drop_connections()
    wait_for(lambda: sum(line.startswith("AUTHENTICATE") for s in daemon.sessions for line in s.lines) >= 4)
    return release


def add_two_users_under_two_managers(world):
    wiki = world.network.add_web_service("wiki.corp")
    world.add_user_tenant("alice", services=[wiki])
    world.add_user_tenant("bob", services=[wiki], manager=world.network.add_manager("other"))


def disconnect_alice_while_logins_wait(sandbox, world, meanwhile=lambda: None):
    """Her own withdrawal is queued while the next login waits, so that the login's clear of the network comes too."""
    wait_for(lambda: keys_of(world.daemon, "alice") and keys_of(world.daemon, "bob"), "both users' keys")
    release = hold_both_logins(world.daemon)
    client = IpcClient(sandbox).log_in()
    [item] = client.call("disconnect_tenants", {"tenant_type": "user", "tenants": ["alice"]})["tenants"]
    assert item["ack"] is True
    meanwhile()
    release.set()


@pytest.mark.time_limit(120)
def test_a_users_withdrawal_that_gave_way_to_a_refused_clear_of_the_network_is_written_again(sandbox, world):
    """The user's own withdrawal gives way to the login's clear of the whole network, which the daemon refuses."""
    add_two_users_under_two_managers(world)
    sandbox.start_agent()
    disconnect_alice_while_logins_wait(
        sandbox, world, lambda: world.daemon.answer("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG", "551 Refused\r\n")
    )

    world.daemon.wait_for_command("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG")
    wait_for(lambda: not keys_of(world.daemon, "alice"), "alice's keys withdrawn", timeout=20)
    assert keys_of(world.daemon, "bob")


@pytest.mark.time_limit(120)
def test_a_users_withdrawal_gets_through_a_daemon_that_refuses_every_clear_of_the_network_while_held_is_unknown(
    sandbox, world
):
    """The held keys' record cannot be read, so every login clears the whole network, and takes the place of her own."""
    add_two_users_under_two_managers(world)
    world.network.install()
    (world.network.folder / "held_keys.json").write_text('{"daemon_run": ')
    world.daemon.answer("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG", "551 Refused\r\n", times=math.inf)
    sandbox.start_agent()
    disconnect_alice_while_logins_wait(sandbox, world)

    wait_for(lambda: not keys_of(world.daemon, "alice"), "alice's keys withdrawn", timeout=30)
    assert keys_of(world.daemon, "bob")


def test_a_denied_users_public_key_goes_though_the_daemon_refused_its_withdrawal_once(sandbox, world, intranet):
    world.network.install()
    sandbox.start_agent()
    wait_for(lambda: public_keys_of(world.daemon, "bob"), "bob's public key")
    world.daemon.answer("DEL_ZOLVANE_PUB_KEY ", "512 Refused\r\n")

    intranet.deny("bob")
    world.daemon.wait_for_command("DEL_ZOLVANE_PUB_KEY ")
    wait_for(lambda: not public_keys_of(world.daemon, "bob"), "bob's public key withdrawn", timeout=20)
    assert public_keys_of(world.daemon, "alice")


def remove_alice_and_restart_while_the_daemon_is_away(sandbox, world):
    """Alice is removed while the daemon is away, and the agent restarts before it comes back."""
    agent = start_with_alice_beside_a_list_that_never_comes(sandbox, world)
    world.daemon.go_away()
    client = IpcClient(sandbox).log_in()
    assert client.call("remove_tenant", {"tenant_type": "user", "tenant_name": "alice"})["removed"]
    agent.restart()
    agent.wait_until_listening()


@pytest.mark.time_limit(120)
def test_the_keys_of_a_tenant_removed_while_the_daemon_is_away_are_withdrawn_by_the_next_process(sandbox, world):
    """Another user's list never comes, so the new process's pass goes user by user."""
    remove_alice_and_restart_while_the_daemon_is_away(sandbox, world)
    world.daemon.come_back()

    wait_for(lambda: not keys_of(world.daemon, "alice"), "alice's keys withdrawn", timeout=30)


@pytest.mark.time_limit(120)
def test_a_refused_withdrawal_of_what_only_the_earlier_process_loaded_is_asked_for_again_before_any_login(
    sandbox, world
):
    """The new process's first pass withdraws the removed user's keys; the daemon refuses that once."""
    remove_alice_and_restart_while_the_daemon_is_away(sandbox, world)
    clear = "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG"
    world.daemon.answer(clear, "551 Refused\r\n")
    sent = len(world.daemon.commands_like(clear))
    world.daemon.come_back()

    world.daemon.wait_for_command(clear, count=sent + 1)
    logins = len(world.daemon.command_logins())
    wait_for(lambda: not keys_of(world.daemon, "alice"), "alice's keys withdrawn", timeout=20)
    # By the retry, on the same connection.
    assert len(world.daemon.commands_like(clear)) >= sent + 2
    assert len(world.daemon.command_logins()) == logins


def test_a_service_taken_from_a_user_takes_her_key_for_it(sandbox, world):
    wiki = world.network.add_web_service("wiki.corp")
    mail = world.network.add_web_service("mail.corp")
    alice = world.add_user_tenant("alice", services=[wiki, mail])
    sandbox.start_agent()
    wait_for(lambda: onions_of(world.daemon, "alice") == {wiki.onion, mail.onion}, "both keys")

    alice.revoke(mail)
    world.daemon.wait_for_command("DEL_ZOLVANE_PUB_KEY_ONION")
    wait_for(lambda: onions_of(world.daemon, "alice") == {wiki.onion}, "the key for mail withdrawn", timeout=10)
    stays_true(lambda: onions_of(world.daemon, "alice") == {wiki.onion}, "the key for wiki kept", seconds=3)


def test_a_service_taken_from_one_user_stays_open_to_the_others(sandbox, world, intranet):
    """The daemon's word drops every user's public key for the service; the others' are loaded again at once."""
    alice = world.add_user_tenant("alice")
    world.network.install()
    sandbox.start_agent()
    onion = intranet.wait_for_declaration().onion
    wait_for(lambda: public_keys_of(world.daemon, "alice") and public_keys_of(world.daemon, "bob"), "both public keys")
    published = RemoteService(["intranet.corp"], onion=onion)

    windows = []
    for turn in range(1, 6):
        alice.grant(published)
        wait_for(lambda: onions_of(world.daemon, "alice") == {onion}, "alice's key for the service")
        alice.revoke(published)
        world.daemon.wait_for_command("DEL_ZOLVANE_PUB_KEY_ONION", count=turn)
        withdrawn = time.monotonic()
        wait_for(lambda: public_keys_of(world.daemon, "bob"), "bob's public key loaded again", timeout=5)
        windows.append(time.monotonic() - withdrawn)
        assert not onions_of(world.daemon, "alice")
    print(f"Bob was without his public key for {', '.join(f'{window:.3f}' for window in windows)} s.")
    # As soon as the daemon has carried the withdrawal out, not at the next look of a task that looks now and then.
    assert max(windows) < 0.6
    stays_true(lambda: public_keys_of(world.daemon, "bob"), "bob's public key kept", seconds=3)


def test_a_user_cannot_be_made_to_take_a_service_she_was_never_granted_from_its_users(sandbox, world, intranet):
    """Carol's manager is another organisation's: it names the service published here, which it never gave her."""
    wiki = world.network.add_web_service("wiki.corp")
    carol = world.add_user_tenant("carol", services=[wiki], manager=world.network.add_manager("other"))
    world.network.install()
    agent = sandbox.start_agent()
    onion = intranet.wait_for_declaration().onion
    wait_for(lambda: public_keys_of(world.daemon, "alice") and public_keys_of(world.daemon, "bob"), "both public keys")
    wait_for(lambda: onions_of(world.daemon, "carol") == {wiki.onion}, "carol's key for wiki")

    carol.revoke(RemoteService(["intranet.corp"], onion=onion))
    stays_true(
        lambda: public_keys_of(world.daemon, "alice")
        and public_keys_of(world.daemon, "bob")
        and not world.daemon.commands_like("DEL_ZOLVANE_PUB_KEY_ONION"),
        "the service's public keys left alone",
        seconds=3,
    )
    agent.wait_for_log(f'Ignored "{onion}" in REM_SERV')
    assert onions_of(world.daemon, "carol") == {wiki.onion}


@pytest.mark.time_limit(120)
def test_the_keys_of_a_record_that_cannot_be_read_are_withdrawn_by_the_next_process(sandbox, world):
    """Bob's list is still to come at the new process's first login: his keys go too, and come back with it."""
    wiki = world.network.add_web_service("wiki.corp")
    world.add_user_tenant("alice", services=[wiki])
    other = world.network.add_manager("other")
    world.add_user_tenant("bob", services=[wiki], manager=other)
    agent = sandbox.start_agent()
    wait_for(lambda: keys_of(world.daemon, "alice") and keys_of(world.daemon, "bob"), "both users' keys")

    world.daemon.go_away()
    client = IpcClient(sandbox).log_in()
    assert client.call("remove_tenant", {"tenant_type": "user", "tenant_name": "alice"})["removed"]
    (world.network.folder / "held_keys.json").write_text('{"daemon_run": ')
    bobs_list = other.hold(Command.LIST_INFO)
    agent.restart()
    agent.wait_until_listening()
    world.daemon.come_back()

    wait_for(lambda: not keys_of(world.daemon, "alice"), "alice's keys withdrawn", timeout=30)
    bobs_list.set()
    wait_for(lambda: keys_of(world.daemon, "bob"), "bob's keys loaded again", timeout=30)


@pytest.mark.time_limit(120)
def test_a_key_that_cannot_be_recorded_first_stays_out_of_the_daemon_until_it_can(sandbox, world, intranet):
    """A folder stands where the held keys' record is to be replaced; the withdrawal behind the key goes meanwhile."""
    world.network.install()
    sandbox.start_agent()
    wait_for(lambda: public_keys_of(world.daemon, "bob"), "bob's public key")
    record = world.network.folder / "held_keys.json"
    wait_for(record.exists, "the held keys' record")
    record.unlink()
    record.mkdir()

    intranet.allow("carol")
    intranet.deny("bob")
    wait_for(lambda: not public_keys_of(world.daemon, "bob"), "bob's public key withdrawn", timeout=10)
    stays_true(lambda: not public_keys_of(world.daemon, "carol"), "carol's public key kept out", seconds=3)
    record.rmdir()
    wait_for(lambda: public_keys_of(world.daemon, "carol"), "carol's public key, once recorded", timeout=30)
    assert '"carol"' in record.read_text()
