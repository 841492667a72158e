"""The daemon ends holding what the agent's state says, however its connection fails it."""

import collections
import math
import os
import re
import signal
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


def written_since(daemon, logins, command):
    """Whether `command` has been written on a commands connection after the first `logins`."""
    return any(command in session.lines for session in daemon.command_logins()[logins:])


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
    logins = len(world.daemon.command_logins())
    set_audit(sandbox, True)
    wait_for(
        lambda: written_since(world.daemon, logins, "ENABLE_ZOLVANE_AUTHENTICATION"),
        "the second write",
        timeout=ANSWER_LIMIT + 15,
    )
    # The login after the second holds the gateway, with the audit behind it.
    gateways = len(world.daemon.commands_like("ENABLE_ZOLVANE_GATEWAY"))
    release = world.daemon.hold("ENABLE_ZOLVANE_GATEWAY")
    agent.wait_for_log(DROPPED, timeout=ANSWER_LIMIT + 10)
    world.daemon.wait_for_command("ENABLE_ZOLVANE_GATEWAY", count=gateways + 1)
    held_at = len(world.daemon.command_logins()) - 1

    disabled = len(agent.log_lines("Added new control command DISABLE_ZOLVANE_AUTHENTICATION"))
    set_audit(sandbox, False)
    agent.wait_for_log("Added new control command DISABLE_ZOLVANE_AUTHENTICATION", count=disabled + 1)
    release.set()

    wait_for(lambda: written_since(world.daemon, held_at, "DISABLE_ZOLVANE_AUTHENTICATION"), "the audit switched off")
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


def add_alice_beside_bob_whose_list_never_comes(world):
    """Bob's list never comes, so a login's pass goes user by user once he has asked for it."""
    wiki = world.network.add_web_service("wiki.corp")
    world.add_user_tenant("alice", services=[wiki])
    other = world.network.add_manager("other")
    world.add_user_tenant("bob", manager=other)
    other.ignore(Command.LIST_INFO)
    return wiki, other


def restart_once_bob_awaits_his_list(world, agent, other):
    """The new process's logins to the daemon wait until bob has asked for his list, so its first pass goes user by user:
    only the held keys' record can name what the daemon holds for users that it does not know."""
    asked = len(other.received(Command.LIST_INFO))
    release = world.daemon.hold("AUTHENTICATE", times=2)
    agent.restart()
    wait_for(lambda: len(other.received(Command.LIST_INFO)) > asked, "bob's request for his list")
    release.set()


def is_carols_key(line):
    words = line.split(" ")
    return words[0] == "ADD_ZOLVANE_PRIV_KEY" and len(words) > 3 and words[3].startswith("carol")


def kill_when_the_daemon_reads_carols_key(world, agent, record):
    """The daemon carries the key out; what the held keys' record holds at that moment is kept, in the list returned."""
    recorded_when_read = []

    def kill_on_read(_session, line):
        os.kill(agent.pid, signal.SIGKILL)
        recorded_when_read.append(record.read_text() if record.is_file() else "no record")
        world.daemon.execute(line)

    world.daemon.on(is_carols_key, kill_on_read)
    return recorded_when_read


@pytest.mark.time_limit(120)
def test_a_key_that_a_killed_process_may_have_loaded_is_withdrawn_by_the_next_one(sandbox, world):
    """Killed the moment the daemon reads carol's first key, before it answers. A folder stands where the held keys'
    record goes until the agent has held her key back for want of it, and a new login tells the daemon her key again:
    the key can reach the daemon while no record names her only by going out before its record. Her tenant goes
    before the next process starts, and bob's list never comes, so its pass goes user by user: only the held keys'
    record can name her."""
    wiki, other = add_alice_beside_bob_whose_list_never_comes(world)
    third = world.network.add_manager("third")
    world.add_user_tenant("carol", services=[wiki], manager=third)
    carols_list = third.hold(Command.LIST_INFO)
    agent = sandbox.start_agent()
    wait_for(lambda: keys_of(world.daemon, "alice"), "alice's keys")
    record = world.network.folder / "held_keys.json"
    record.unlink()
    record.mkdir()

    recorded_when_read = kill_when_the_daemon_reads_carols_key(world, agent, record)
    carols_list.set()
    wait_for(lambda: recorded_when_read or agent.log_lines("until the held keys' record can be saved first"), "carol's key read, or held back")
    if not recorded_when_read:
        record.rmdir()
        world.daemon.drop_connections()
    wait_for(lambda: not agent.running, "the agent killed")
    assert keys_of(world.daemon, "carol")
    assert len(recorded_when_read) == 1 and '"carol' in recorded_when_read[0], recorded_when_read
    world.tenant_file("carol").unlink()
    restart_once_bob_awaits_his_list(world, agent, other)

    wait_for(lambda: not keys_of(world.daemon, "carol"), "carol's key withdrawn", timeout=30)


@pytest.mark.time_limit(150)
def test_a_key_that_a_process_loaded_while_held_was_unknown_is_withdrawn_after_it_is_killed(sandbox, world):
    """The held keys' record cannot be read at one start, though the disk holds it whole: that process loads carol's
    key and is killed the moment the daemon reads it, while the daemon refuses its clear of the whole network. Her
    tenant goes, and bob's list never comes, so the next process's pass goes user by user: only what the killed process
    saved can tell the next one that her key may be held."""
    wiki, other = add_alice_beside_bob_whose_list_never_comes(world)
    agent = sandbox.start_agent()
    wait_for(lambda: keys_of(world.daemon, "alice"), "alice's keys")
    record = world.network.folder / "held_keys.json"
    whole = record.read_text()
    agent.kill()

    world.add_user_tenant("carol", services=[wiki], manager=world.network.add_manager("third"))
    refusing = [True]
    world.daemon.answer(
        lambda line: refusing[0] and line.startswith("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG"),
        "551 Refused\r\n",
        times=math.inf,
    )
    recorded_when_read = kill_when_the_daemon_reads_carols_key(world, agent, record)
    unreadable = '{"daemon_run": '
    record.write_text(unreadable)
    agent.restart()
    wait_for(lambda: not agent.running, "the agent killed")
    assert keys_of(world.daemon, "carol")
    assert len(recorded_when_read) == 1 and '"carol' in recorded_when_read[0], recorded_when_read
    # Only the read failed: what the disk holds is the whole record, or what the killed process saved over it.
    if record.read_text() == unreadable:
        record.write_text(whole)
    world.tenant_file("carol").unlink()
    refusing[0] = False
    restart_once_bob_awaits_his_list(world, agent, other)

    wait_for(lambda: not keys_of(world.daemon, "carol"), "carol's key withdrawn", timeout=30)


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
    for _ in range(5):
        alice.grant(published)
        wait_for(lambda: onions_of(world.daemon, "alice") == {onion}, "alice's key for the service")
        withdrawals = len(world.daemon.commands_like("DEL_ZOLVANE_PUB_KEY_ONION"))
        alice.revoke(published)
        world.daemon.wait_for_command("DEL_ZOLVANE_PUB_KEY_ONION", count=withdrawals + 1)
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


# How a key comes to be held back, and what else happens meanwhile: the folder stays past the first retry, so the save
# fails twice; the withdrawal behind the key is refused; the earlier process's record cannot be read, and the daemon
# refuses every clear of the whole network; the daemon refuses a setting; it refuses the key once when it comes, which
# waits a pause that has doubled; or the key is a service's public key.
HELD_BACK = {
    "once": {},
    "twice": {"stays": 8},
    "withdrawal behind it refused": {"refuse": "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG third"},
    "held unknown": {"unreadable": True},
    "setting refused": {"refuse": "ENABLE_ZOLVANE_AUTHENTICATION", "audit": True},
    "key refused once": {"refuse": "ADD_ZOLVANE_PRIV_KEY", "within": 25},
    "public key": {"public": True},
}


@pytest.mark.parametrize("case", HELD_BACK)
@pytest.mark.time_limit(120)
def test_a_key_held_back_for_want_of_its_record_goes_within_the_pause_once_it_can_be_saved(sandbox, world, case):
    """Carol's list comes once a folder stands where the held keys' record goes: her key is held back, and told again
    after the pause of a refusal, on the same connection, with no login."""
    how = HELD_BACK[case]
    wiki, _ = add_alice_beside_bob_whose_list_never_comes(world)
    intranet = world.add_service_tenant("intranet", users=["alice"])
    third = world.network.add_manager("third")
    world.add_user_tenant("carol", services=[wiki], manager=third)
    carols_list = third.hold(Command.LIST_INFO)
    world.network.install()
    record = world.network.folder / "held_keys.json"
    if how.get("unreadable"):
        record.write_text('{"daemon_run": ')
        world.daemon.answer("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG", "551 Refused\r\n", times=math.inf)
    agent = sandbox.start_agent()
    wait_for(lambda: keys_of(world.daemon, "alice") and public_keys_of(world.daemon, "alice"), "alice's keys")
    wait_for(lambda: '"alice' in record.read_text(), "the held keys' record")
    record.unlink()
    record.mkdir()
    if "refuse" in how:
        world.daemon.answer(how["refuse"], "512 Refused\r\n")
    if how.get("audit"):
        set_audit(sandbox, True)
    if how.get("public"):
        intranet.allow("carol")
    else:
        carols_list.set()
    carols_keys = lambda: (public_keys_of if how.get("public") else keys_of)(world.daemon, "carol")
    agent.wait_for_log("until the held keys' record can be saved first")
    time.sleep(how.get("stays", 0))
    assert not carols_keys()
    logins = len(world.daemon.command_logins())
    record.rmdir()
    wait_for(carols_keys, "carol's key, once recorded", timeout=how.get("within", 15))
    assert '"carol' in record.read_text()
    assert len(world.daemon.command_logins()) == logins
    if how.get("audit"):
        wait_for(lambda: world.daemon.state.authentication is True, "the audit on", timeout=15)


def lines_once_quiet(daemon):
    """The lines of the last login's connection, once it has carried none for three seconds."""
    last = []
    # The events connection counts as subscribed only once it has asked for its events: looked up each time.
    while last != (last := list(daemon.command_logins()[-1].lines)):
        time.sleep(3)
    return last


# What the login below carries: the challenge and the proof, the count of circuits, the service published anew, the
# whole network's keys and clears, the gateway and the audit, each tenant's keys under the flag of its list, and the
# service that the new one replaces deleted with its users' keys. A list that comes after the pass's key for the same
# user went out says the key again: 16 lines when the lists come first, up to 20 when they come last.
LINES_AT_A_LOGIN = 20


def told_too_often(lines):
    """The lines said more than once, whatever their flags, but for a key, which may be said twice (by its service and
    user)."""
    said = collections.Counter(
        " ".join(line.split(" ")[:4]) if line.startswith("ADD_ZOLVANE_") else re.sub(r" -?\d+$", "", line)
        for line in lines
    )
    return [line for line, count in said.items() if count > (2 if line.startswith("ADD_ZOLVANE_") else 1)]


@pytest.mark.time_limit(120)
def test_a_promptly_answering_daemon_is_told_no_more_at_a_login(sandbox, world, intranet):
    """A user with two services and a published service with two users; the daemon's connection is lost once."""
    wiki = world.network.add_web_service("wiki.corp")
    mail = world.network.add_web_service("mail.corp")
    world.add_user_tenant("alice", services=[wiki, mail])
    sandbox.start_agent()
    intranet.wait_for_declaration()
    wait_for(lambda: onions_of(world.daemon, "alice") == {wiki.onion, mail.onion}, "alice's keys")
    wait_for(lambda: public_keys_of(world.daemon, "bob"), "bob's public key")
    # Nothing on the wire that the next login would write again.
    lines_once_quiet(world.daemon)
    logins = len(world.daemon.command_logins())

    world.daemon.drop_connections()
    wait_for(lambda: len(world.daemon.command_logins()) > logins, "the next login")
    lines = lines_once_quiet(world.daemon)
    print(f"The login's connection carried {len(lines)} lines:", *(line.split(" ")[0] for line in lines), sep="\n")
    assert len(lines) <= LINES_AT_A_LOGIN
    assert not told_too_often(lines)
    assert onions_of(world.daemon, "alice") == {wiki.onion, mail.onion}
    assert public_keys_of(world.daemon, "alice") and public_keys_of(world.daemon, "bob")
