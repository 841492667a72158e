"""The installed workspace, started by its own service files."""

import shutil

import pytest

from standins.checks import wait_for
from standins.programs import IPC_PORT
from standins.sandbox import build_folder
from standins.sockets import is_listening


@pytest.mark.parametrize("manager", ["systemd", "openrc"])
def test_the_installed_agent_starts_from_its_service_file(sandbox, manager):
    prefix = sandbox.workspace / "opt/zolvane agent"
    # The install writes into the build folder, which the other test uses too.
    sandbox.run("mount", "-t", "tmpfs", "tmpfs", build_folder() / "packaging/filled")
    sandbox.run("cmake", "--install", build_folder() / "packaging", "--prefix", prefix)

    sandbox.services.use(manager)
    if manager == "systemd":
        unit = shutil.copy(prefix / "share/systemd/zolvane-agent.service", "/etc/systemd/system")
        assert sandbox.run("systemd-analyze", "verify", unit) == ""
        sandbox.run("systemctl", "daemon-reload")
        sandbox.run("systemctl", "start", "zolvane-agent.service")
    else:
        shutil.copy(prefix / "share/openrc/zolvane-agent", "/etc/init.d")
        sandbox.run("rc-service", "zolvane-agent", "start")

    wait_for(lambda: is_listening(IPC_PORT), "the agent's endpoint")
    assert (prefix / "ipc/ipc.token").exists()
