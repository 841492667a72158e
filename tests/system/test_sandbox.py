"""The other tests rely on the sandbox to hide the machine, to clean up and to notice crashes."""

import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from standins.sandbox import REPOSITORY


def test_nothing_done_in_a_sandbox_is_seen_outside_it():
    hosts = Path("/etc/hosts").read_text()
    mischief = """
        echo changed > /etc/hosts.new && mv /etc/hosts.new /etc/hosts
        touch /run/left-behind
        ip tuntap add left-behind mode tun
        sleep 1000 &
        exit 7
    """

    # Reading the output to its end also shows that the sleeper, which holds the pipe, is gone.
    result = subprocess.run(
        [sys.executable, "-m", "standins.sandbox", "sh", "-ec", mischief],
        cwd=REPOSITORY,
        capture_output=True,
    )

    assert result.returncode == 7, result.stderr
    assert Path("/etc/hosts").read_text() == hosts
    assert not Path("/run/left-behind").exists()
    assert "left-behind" not in dict(socket.if_nameindex()).values()


def test_the_machines_service_manager_is_out_of_reach(sandbox):
    sandbox.services.use(None)

    assert not any(map(shutil.which, ["systemctl", "rc-service", "rc-update"]))


@pytest.mark.parametrize(
    "script", ["kill -ABRT $$", "echo '==1==ERROR: AddressSanitizer: heap-use-after-free' >&2"]
)
def test_a_crash_is_noticed_even_after_a_restart(sandbox, tmp_path, script):
    once = f"test -e {tmp_path}/ran && exit; touch {tmp_path}/ran; ulimit -c 0; {script}"
    program = sandbox.start(["sh", "-c", once])
    program.wait()
    program.restart().wait()

    with pytest.raises(AssertionError):
        sandbox.check()
    sandbox.programs.clear()
