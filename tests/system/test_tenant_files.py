"""What the real agent does to tenant files when it starts."""

import base64
import json
import re

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MANAGER = "m" * 56
REWRITTEN = "Ensuring tenant networks before launching enabled tenants."
LEGACY_SERVICE = f"{MANAGER}-registration\nthe-uuid\n127.0.0.1:8080\nthe-onion-key\n"


@pytest.fixture
def config(sandbox):
    folder = sandbox.workspace / "config"
    folder.mkdir()
    return folder


def start(sandbox):
    agent = sandbox.start_agent()
    agent.wait_for_log(REWRITTEN)
    agent.kill()
    return agent


def test_a_legacy_user_is_sealed_loads_again_and_is_left_alone_once_altered(sandbox, config):
    key, certificate = sandbox.workspace / "key", sandbox.workspace / "certificate"
    request = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=alice -set_serial 0x1F"
    sandbox.run(*request.split(), "-keyout", key, "-out", certificate)
    file = config / "alice.conf"
    file.write_text(f"{MANAGER}.onion\n{certificate.read_text()}{key.read_text()}corp.example\n")

    start(sandbox)

    document = json.loads(file.read_text())
    assert file.read_text() == json.dumps(document, indent=2, sort_keys=True)
    secret = sandbox.workspace / "secrets/private-key-encryption"
    modes = [path.stat().st_mode & 0o777 for path in (file, secret, secret.parent)]
    assert modes == [0o600, 0o600, 0o700]
    begin, *body, end, _ = document["private_key"].split("\r\n")
    assert begin == "-----BEGIN ZOLVANE ENCRYPTED PRIVATE KEY-----"
    payload = bytearray(base64.b64decode("".join(body)))
    cipher = AESGCM(bytes.fromhex(secret.read_text()))
    assert payload[0] == 1
    assert cipher.decrypt(bytes(payload[1:13]), bytes(payload[13:]), None) == key.read_bytes().strip()

    assert start(sandbox).log_lines("Computed authentication username: alice-1F")

    payload[20] ^= 1
    document["private_key"] = "\r\n".join([begin, base64.b64encode(payload).decode(), end])
    altered = json.dumps(document)
    file.write_text(altered)
    (config / "other.conf").write_text(LEGACY_SERVICE)
    agent = start(sandbox)
    assert agent.log_lines(f"Failed to load file {file}: Unable to parse file")
    assert agent.log_lines("Successfully loaded 1 config files")
    assert file.read_text() == altered


def test_a_legacy_service_is_saved_and_loads_again(sandbox, config):
    file = config / "web.conf"
    file.write_text(LEGACY_SERVICE)

    start(sandbox)

    assert json.loads(file.read_text()) == {
        "clear_services": [],
        "ed25519_key": "the-onion-key",
        "enabled": True,
        "ip_address": "127.0.0.1",
        "manager_transport_onion_address_no_tld": MANAGER,
        "network": "zolvane.example",
        "port": 8080,
        "portal": False,
        "registration_key": f"{MANAGER}-registration",
        "tenant_type": "service",
        "uuid": "the-uuid",
        "virtual_port": 8080,
    }
    assert sandbox.saved_settings()["TAMode"] is True
    assert start(sandbox).log_lines(f"Succeeded to load file {file}")


def test_a_settings_file_that_cannot_be_opened_is_named_when_ta_mode_is_forced(sandbox, config):
    (sandbox.workspace / "settings.json").mkdir()
    (config / "web.conf").write_text(LEGACY_SERVICE)

    agent = start(sandbox)

    assert agent.log_lines(re.compile("ERROR.* Unable to open settings file to enable TAMode: Is a directory$"))
    assert not agent.log_lines("Failed to force-enable TAMode setting")


def test_a_save_on_a_full_file_system_leaves_the_old_file(sandbox, config):
    sandbox.run("mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", config)
    (config / "web.conf").write_text(LEGACY_SERVICE)

    agent = start(sandbox)

    assert agent.log_lines("Failed to rewrite configuration file: No space left on device")
    assert {path.name: path.read_text() for path in config.iterdir()} == {"web.conf": LEGACY_SERVICE}
