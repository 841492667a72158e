"""The real transport against a manager behind a daemon, without the tenant lifecycle around it."""

import dataclasses
import re
import socket
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from standins.accounts import Mfa, rule
from standins.cells import Command
from standins.checks import stays_true

MFA_CODE_NEEDED = "heard: MFA step 4"
MFA_CODE_WRONG = "heard: MFA step 6"
DEBOUNCE_SECONDS = 5


@pytest.fixture
def alice(world):
    # Enough for a list of several cells.
    services = [world.network.add_echo_service(f"host{n}.corp") for n in range(20)]
    return world.add_user_tenant("alice", services)


@pytest.fixture
def start(sandbox, world):
    def start_driver(*arguments):
        world.daemon.start()
        arguments = arguments or [world.tenant_file("alice")]
        port = str(world.daemon.network_port)
        return sandbox.start_built("tests/transport_driver", port, *arguments)

    return start_driver


def with_key(identity, key):
    text = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    return dataclasses.replace(identity, private_key=text.decode())


def with_key_that_is_not_rsa(identity):
    return with_key(identity, ec.generate_private_key(ec.SECP256R1()))


def with_key_of_another(identity):
    return with_key(identity, rsa.generate_private_key(65537, 2048))


@pytest.mark.parametrize("byte_by_byte", [False, True])
@pytest.mark.parametrize(
    "version, after_the_challenge",
    [
        (11, ["AUTH_COMPLIANCE_CHECK", "ORG_ID", "DECL_DEVICE_INFO", "LIST_INFO"]),
        (9, ["AUTH_COMPLIANCE_CHECK", "ORG_ID", "DECL_DEVICE_INFO", "LIST_INFO"]),
        (6, ["DECL_DEVICE_INFO", "ORG_ID", "LIST_INFO"]),
    ],
)
def test_a_user_reaches_synchronisation(
    world, alice, start, version, after_the_challenge, byte_by_byte
):
    world.manager.version = version
    world.manager.byte_by_byte = world.daemon.byte_by_byte = byte_by_byte

    start().wait_for_log("heard: 20 services")

    (session,) = world.manager.sessions
    proposals = [b"\x0b"] if version == 11 else [b"\x0b", bytes([version])]
    names = ["VERSION"] * len(proposals) + ["AUTH", "AUTH_CHALL", *after_the_challenge]
    assert [command.name for command in session.commands()] == names
    assert session.received(Command.VERSION) == proposals
    assert session.received(Command.AUTH) == [b"\x01" + alice.identity.certificate_der()]
    assert session.device.host_name == socket.gethostname()


def test_an_audit_reports_what_the_real_probes_find(sandbox, alice, start):
    Path("/etc/os-release").unlink()
    Path("/etc/os-release").write_text('NAME="Ubuntu"\nID=ubuntu\nVERSION_ID="22.04"\n')
    sandbox.install_command("findmnt", "echo /dev/mapper/root")
    sandbox.install_command("lsblk", "echo crypt; echo part")
    alice.rules = {
        "OperatingSystems": rule("os", "os_version"),
        "DiskEncryption": rule("disk_encrypted"),
    }

    start()
    session = alice.wait_for_session()

    results = {
        "DiskEncryption": {"disk_encrypted": True},
        "OperatingSystems": {"os": "ubuntu", "os_version": "22.4.0"},
    }
    assert alice.audit_results == [results]
    assert session.audit(channel=9) == results
    assert session.messages[-1].channel == 9
    assert session.device.system == "Ubuntu 22.04"


def test_a_wrong_and_then_a_right_code_pass_mfa(alice, start):
    alice.mfa = Mfa(code="right-code")
    driver = start()
    driver.wait_for_log(MFA_CODE_NEEDED)

    driver.send_line("code wrong-code")
    driver.wait_for_log(MFA_CODE_WRONG)
    driver.send_line("code right-code")

    driver.wait_for_log("heard: 20 services")
    assert len(alice.sessions) == 1
    assert not driver.log_lines(re.compile("(right|wrong)-code"))


def test_a_failed_audit_ends_the_connection_for_good(world, alice, start):
    alice.audit_failure = ["too old", "security_policy_violation"]

    driver = start()

    driver.wait_for_log("heard: policy violation")
    driver.wait_for_log("heard: stopped")
    stays_true(lambda: len(world.manager.sessions) == 1)


def test_a_silent_manager_is_dropped_and_dialled_again(world, alice, start):
    world.manager.ignore(Command.CHECK_ALV)
    driver = start()

    alice.wait_for_session().wait_until_closed(timeout=60)

    driver.wait_for_log("heard: 20 services", count=2)
    assert driver.log_lines("Did not received check alive response in expected time")


def test_the_next_login_presents_the_last_usable_identity(alice, start):
    driver = start()
    session = alice.wait_for_session()

    renewed = alice.renew_identity()
    session.new_identity(with_key_that_is_not_rsa(alice.identities[0]))
    session.error()

    driver.wait_for_log("heard: 20 services", count=2)
    assert alice.sessions[1].identity == renewed
    assert len(driver.log_lines("heard: new identity corp_alice")) == 1


@pytest.mark.parametrize(
    "prefix, change_key, outcome",
    [
        ("corp", None, "enrolled corp_bob"),
        ("../corp", None, "refused: Invalid manager response formatting"),
        ("corp\n", None, "refused: Invalid manager response formatting"),
        ("corp", with_key_that_is_not_rsa, "refused: Invalid manager response formatting"),
        ("corp", with_key_of_another, "refused: The private key does not belong to the certificate"),
    ],
)
def test_an_enrolment_yields_only_a_usable_identity(world, start, prefix, change_key, outcome):
    world.manager.prefix = prefix
    bob = world.manager.add_user("bob")
    if change_key:
        bob.identities = [change_key(bob.identity)]

    driver = start("--enrol", bob.code)

    driver.wait_for_log(f"heard: {outcome}")
    driver.wait_for_log("heard: stopped")
    assert not driver.log_lines(bob.code)


def test_a_change_of_the_interfaces_is_published_while_a_tenant_watches(sandbox, alice, start):
    driver = start()
    driver.send_line("watch")
    driver.wait_for_log("heard: network change")
    time.sleep(DEBOUNCE_SECONDS)

    sandbox.run("ip", "address", "add", "192.0.2.7/24", "dev", "lo")
    driver.wait_for_log("heard: network change", count=2)

    driver.send_line("unwatch")
    driver.wait_for_log("Unsubscribed all monitors")
    seen = re.compile("heard: network change|Ignored network change")
    sandbox.run("ip", "address", "del", "192.0.2.7/24", "dev", "lo")
    stays_true(lambda: len(driver.log_lines(seen)) == 2)
