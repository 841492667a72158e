"""The command line, the workspace, the settings file and the log of a starting agent."""

import json
import re
import socket

import pytest

from standins.checks import wait_for


def add_network_folder(sandbox, identifier, daemon=("/bin/sleep", "600")):
    """A network as an earlier run left it; returns the name of its started service."""
    (sandbox.workspace / "networks" / identifier / "secrets").mkdir(parents=True)
    service = f"zolvane-network-{identifier}"
    sandbox.services.install(service, daemon)
    sandbox.services.start(service)
    return service


def started_settings(sandbox):
    agent = sandbox.start_agent().wait_until_listening()
    return agent, sandbox.saved_settings()


@pytest.mark.parametrize("manager", ["systemd", "openrc"])
def test_uninstall_removes_each_network_and_nothing_else(sandbox, manager):
    sandbox.services.use(manager)
    failed = add_network_folder(sandbox, "lab.socket", daemon=["/bin/false"])
    services = [add_network_folder(sandbox, "corp.example"), failed]
    wait_for(lambda: sandbox.services.has_failed(failed), "the daemon's failure")
    networks, elsewhere = sandbox.workspace / "networks", sandbox.workspace / "elsewhere"
    (networks / "notes.txt").write_text("kept")
    elsewhere.mkdir()
    (elsewhere / "precious").write_text("kept")
    (networks / "linked.example").symlink_to(elsewhere)
    (networks / "*").mkdir()

    agent = sandbox.start_agent(b"\xff", "--uninstall")

    assert agent.wait() == 0
    for service in services:
        assert not sandbox.services.is_running(service)
        assert not sandbox.services.is_installed(service)
        assert agent.log_lines(f"Successfully uninstalled service {service}")
    assert not sandbox.services.enabled
    if manager == "systemd":
        # Or it would keep the system "degraded".
        assert not sandbox.services.has_failed(failed)
    assert "*" not in str(sandbox.services.calls)
    assert [entry.name for entry in networks.iterdir()] == ["notes.txt"]
    assert (elsewhere / "precious").exists()
    assert not (sandbox.workspace / "settings.json").exists()


def test_uninstall_without_a_service_manager_still_removes_the_folder(sandbox):
    sandbox.services.use(None)
    folder = sandbox.workspace / "networks/corp.example"
    folder.mkdir(parents=True)

    agent = sandbox.start_agent("--uninstall")

    assert agent.wait() == 0
    assert agent.log_lines("Could not stop service zolvane-network-corp.example")
    assert agent.log_lines("Failed to uninstall service zolvane-network-corp.example")
    assert not folder.exists()


@pytest.mark.parametrize(
    "service_mode, reason",
    [
        (False, "Unable to init workspace for the following reason: File exists"),
        (True, "Error creating RollingFileAppender: Not a directory"),
    ],
)
def test_a_plain_file_named_log_gives_status_253_and_a_reason(sandbox, service_mode, reason):
    (sandbox.workspace / "log").touch()
    agent = sandbox.start_agent(service_mode=service_mode)
    assert agent.wait() == 253
    assert reason in agent.output()


@pytest.mark.parametrize("workers, status", [("+2", 0), ("0", 1), ("many", 1)])
def test_the_worker_count_must_be_a_positive_number(sandbox, workers, status):
    agent = sandbox.start_agent("--uninstall", env={"ZOLVANE_WORKER_THREADS": workers})
    assert agent.wait() == status
    assert ("ZOLVANE_WORKER_THREADS" in agent.output()) == bool(status)


def test_a_first_start_makes_the_folders_and_writes_every_setting(sandbox):
    _, settings = started_settings(sandbox)

    assert all((sandbox.workspace / name).is_dir() for name in ("config", "log", "networks"))
    assert len(settings) == 21
    assert (settings["Language"], settings["Proxy_port"], settings["encrypted_ipc"]) == ("FR", -1, True)
    text = (sandbox.workspace / "settings.json").read_text()
    assert text == json.dumps(settings, indent=2)


def test_a_disallowed_setting_costs_no_other(sandbox):
    sandbox.write_settings(Language="DE", Proxy_port=8080)
    agent, settings = started_settings(sandbox)

    assert (settings["Language"], settings["Proxy_port"]) == ("FR", 8080)
    assert agent.log_lines("Setting value DE is not part of the possible values")
    assert agent.log_lines("Unable to load settings from file")


def test_service_mode_writes_plain_lines_to_a_file(sandbox):
    agent = sandbox.start_agent("--no-service=1", "-no-service", service_mode=True)
    agent.wait_for_log("Started IPC Server")

    [file] = (sandbox.workspace / "log").iterdir()
    assert re.fullmatch(r"[A-Z][a-z]{2}(_\d\d){4}_user-agent", file.name)
    host = re.escape(socket.gethostname())
    for line in file.read_text().splitlines():
        assert re.fullmatch(rf"\[{host}\] (INFO|WARN|ERROR) --- [\d:]{{8}} \d{{4}}-\d\d-\d\d --- .+", line)
    assert agent.output() == "Initializing logger\n"
