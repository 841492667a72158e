"""Reading and changing single settings through the IPC endpoint."""

import re

import pytest

from standins.ipc_client import ABSENT, IpcClient

SUCCESS = {"status": "success"}


@pytest.fixture
def client(sandbox):
    sandbox.start_agent().wait_until_listening()
    return IpcClient(sandbox).log_in(subscriptions=["settings_event"])


def test_a_change_is_saved_announced_and_listed(sandbox, client):
    listener = IpcClient(sandbox).log_in(subscriptions=["settings_event"])
    changes = [(8, 0, True), (12, 2, 8080), (19, 2, 65535), (17, 3, "/var/my logs"), (13, 3, "SOCKS5")]
    for number, kind, value in changes:
        assert client.call("set_setting", {"id": number, "type": kind, "value": value}) == SUCCESS
        announced = listener.wait_for_event("settings_event")
        assert (announced["id"], announced["value"]) == (number, value)
        assert sandbox.saved_settings()[announced["name"]] == value

    assert announced == {
        "admin": False,
        "config": 0,
        "id": 13,
        "name": "Proxy_type",
        "possible_value": ["HTTP", "HTTPS", "SOCKS5"],
        "type": 3,
        "value": "SOCKS5",
    }
    listed = client.call("get_all_settings")["settings"]
    assert len(listed) == 21 and announced in listed
    assert re.fullmatch(r"\d+\.\d+\.\d+", client.call("get_version")["ua_version"])


def test_a_refused_change_gets_its_reason_and_changes_nothing(sandbox, client):
    file = sandbox.workspace / "settings.json"
    before = (file.read_text(), client.call("get_all_settings"))
    refusals = [
        (ABSENT, "Missing data field"),
        (None, "Missing key"),
        ({"id": 1}, "Missing key"),
        ({"id": "1", "type": 3}, "Invalid id"),
        ({"id": 2**32 + 1, "type": 3, "value": "EN"}, "Invalid id"),
        ({"id": 2, "type": 3}, "No setting corresponding to given id"),
        ({"id": 1, "type": "3"}, "id has a bad type"),
        ({"id": 1, "type": 2**32 + 3, "value": "EN"}, "invalid type"),
        ({"id": 1, "type": 4, "value": {}}, "invalid type"),
        ({"id": 12, "type": 3, "value": "abc"}, "invalid type"),
        ({"id": 1, "type": 1, "value": []}, "List not implemented"),
        ({"id": 8, "type": 0}, "invalid bool type"),
        ({"id": 12, "type": 2, "value": 2**31}, "invalid int type"),
        ({"id": 19, "type": 2, "value": 65536}, "value out of range"),
        ({"id": 19, "type": 2, "value": -1}, "value out of range"),
        ({"id": 21, "type": 2, "value": 65536 + 514}, "value out of range"),
        ({"id": 12, "type": 2, "value": 65536}, "value out of range"),
        ({"id": 12, "type": 2, "value": -1}, "value out of range"),
        ({"id": 1, "type": 3, "value": 1}, "invalid str type"),
        ({"id": 13, "type": 3, "value": "FTP"}, "unknown error"),
        ({"id": 11, "type": 3, "value": "10.0.0.1 x"}, "unknown error"),
        ({"id": 20, "type": 3, "value": "log host"}, "unknown error"),
        ({"id": 18, "type": 3, "value": "a\r\nSIGNAL HALT"}, "unknown error"),
    ]
    for data, reason in refusals:
        assert client.call("set_setting", data) == {"status": "failure", "reason": reason}, data

    assert client.events_so_far() == []
    assert (file.read_text(), client.call("get_all_settings")) == before


def test_a_file_that_cannot_be_written_keeps_the_old_value(sandbox, client):
    before = client.call("get_all_settings")
    (sandbox.workspace / "settings.json").unlink()
    (sandbox.workspace / "settings.json").mkdir()

    reply = client.call("set_setting", {"id": 1, "type": 3, "value": "EN"})

    assert reply == {"status": "failure", "reason": "filesystem error"}
    assert client.call("get_all_settings") == before
