"""scripts/test as a newcomer runs it: on a bare Debian 12, as a plain user with sudo, in a fresh clone.

Run by `scripts/soak newcomer`, as root. The root is debootstrap's minimal Debian 12 with git, sudo and
ca-certificates, and a user who may use sudo with her password, at Debian's soft limit of 1,024 descriptors; it is
kept under build/newcomer-soak, and each run works in a copy of it. In a mount namespace of its own, the run clones
this tree's HEAD into the user's home and runs scripts/test and scripts/demo there as the user, on a terminal of their
own where she types her password whenever sudo asks; scripts/test must ask once. She must then own all that is left
in the clone and delete it. The machine's network is shared, for scripts/setup's apt-get; the agent runs in the tests'
sandbox as ever. Give it the cores that a newcomer has with taskset. Each step that the scripts announce is shown
with the minutes since the start.
"""

import os
import pty
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

from soak_init import SUITE, debian_sources

SOURCE = Path(__file__).resolve().parents[2]
BUILD = SOURCE / "build/newcomer-soak"
USER = "newcomer"
PACKAGES = "git,sudo,ca-certificates"
PASSWORD = "newcomer's password"
PROMPT = re.compile(rb"\[sudo\] password for " + USER.encode() + rb": ")
DEMO_BEGINS = b"==> Now scripts/demo"
# As the user, in their home.
STEPS = f"""
cd zolvane && scripts/test && echo '{DEMO_BEGINS.decode()}' && scripts/demo || exit
left=$(find . ! -user {USER})
[ -z "$left" ] || {{ printf 'Owned by others, in the clone:\\n%s\\n' "$left"; exit 1; }}
cd && rm -rf zolvane
"""
# The root is given as $1; the steps as $2.
MOUNTS = f"""
mount --bind "$1" "$1"
mount --rbind /dev "$1/dev"
mount -t proc proc "$1/proc"
mount --rbind /sys "$1/sys"
mount -t tmpfs tmpfs "$1/run"
hostname debian
exec chroot "$1" runuser -l {USER} --session-command "ulimit -Sn 1024 && $2"
"""


def main():
    started = time.monotonic()
    root = BUILD / "run"
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run(["cp", "-a", built_root(), root], check=True)
    clone = root / "home" / USER / "zolvane"
    subprocess.run(["git", "clone", "-q", SOURCE, clone], check=True)
    subprocess.run(["chroot", root, "chown", "-R", f"{USER}:{USER}", f"/home/{USER}/zolvane"], check=True)
    print(f"==> scripts/test and scripts/demo as {USER} on a bare Debian 12, in {clone}", flush=True)
    unshare = ["unshare", "--mount", "--uts", "--propagation", "private"]
    status, asked = run_on_a_terminal([*unshare, "sh", "-ec", MOUNTS, "sh", root, STEPS], started)
    print(f"==> sudo asked for the password {asked['test']} times in scripts/test, {asked['demo']} in scripts/demo")
    if status == 0 and asked["test"] != 1:
        print("==> scripts/test must ask for root once, at the start")
        status = 1
    outcome = "Passed" if status == 0 else "Failed"
    print(f"==> {outcome} in {time.monotonic() - started:.0f} s")
    return status


def run_on_a_terminal(command, started):
    """Runs the command on a terminal of its own, showing what it writes, and types the password at each prompt."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    asked = {"test": 0, "demo": 0}
    script = "test"
    pending = b""
    while True:
        try:
            chunk = os.read(terminal, 65536)
        except OSError:  # The terminal is gone with its last process.
            break
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            if line.startswith(DEMO_BEGINS):
                script = "demo"
            if line.startswith(b"==> "):
                line = f"[{(time.monotonic() - started) / 60:5.1f} min] ".encode() + line
            sys.stdout.buffer.write(line + b"\n")
        if PROMPT.search(pending):
            asked[script] += 1
            sys.stdout.buffer.write(pending + b"(typed)\n")
            pending = b""
            os.write(terminal, PASSWORD.encode() + b"\n")
        sys.stdout.buffer.flush()
    sys.stdout.buffer.write(pending)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), asked


def built_root():
    sources = debian_sources()
    folder = BUILD / "root"
    recipe = sources + PACKAGES + PASSWORD
    if (BUILD / "recipe").is_file() and (BUILD / "recipe").read_text() == recipe:
        return folder

    print(f"==> Building a bare Debian 12 in {folder}", flush=True)
    shutil.rmtree(BUILD, ignore_errors=True)
    folder.mkdir(parents=True)
    mirror = sources.split()[1]
    bootstrap = ["debootstrap", "--variant=minbase", f"--include={PACKAGES}", SUITE, folder, mirror]
    subprocess.run(bootstrap, stdout=subprocess.DEVNULL, check=True)
    (folder / "etc/apt/sources.list").write_text(sources)
    account = ["useradd", "--create-home", "--shell", "/bin/bash", "--groups", "sudo", USER]
    subprocess.run(["chroot", folder, *account], check=True)
    subprocess.run(["chroot", folder, "chpasswd"], input=f"{USER}:{PASSWORD}\n", text=True, check=True)
    # What Debian gives a login, which sudo sets again whatever its caller's limit.
    (folder / "etc/security/limits.d/nofile.conf").write_text("* soft nofile 1024\n")
    (folder / "etc/hosts").write_text("127.0.0.1 localhost\n127.0.1.1 debian\n::1 localhost ip6-localhost\n")
    shutil.copy("/etc/resolv.conf", folder / "etc/resolv.conf")
    (BUILD / "recipe").write_text(recipe)
    return folder


if __name__ == "__main__":
    sys.path.insert(0, str(SOURCE))
    sys.exit(main())
