"""scripts/test as a newcomer runs it: on a bare Debian 12, as a plain user with sudo, in a fresh clone.

Run by `scripts/soak newcomer`, as root. The root is debootstrap's minimal Debian 12 with git, sudo and
ca-certificates, and a user who may use sudo at Debian's soft limit of 1,024 descriptors; it is kept under
build/newcomer-soak, and each run works in a copy of it. In a mount namespace of its own, the run clones this tree's
HEAD into the user's home and runs scripts/test and scripts/demo there as the user, who must then own all that is
left in the clone and delete it. The machine's network is shared, for scripts/setup's apt-get; the agent runs in the
tests' sandbox as ever. Give it the cores that a newcomer has with taskset.
"""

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
# As the user, in their home.
STEPS = f"""
cd zolvane && scripts/test && scripts/demo || exit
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
exec chroot "$1" runuser -l {USER} -c "ulimit -Sn 1024 && $2"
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
    status = subprocess.run([*unshare, "sh", "-ec", MOUNTS, "sh", root, STEPS]).returncode
    outcome = "Passed" if status == 0 else "Failed"
    print(f"==> {outcome} in {time.monotonic() - started:.0f} s")
    return status


def built_root():
    sources = debian_sources()
    folder = BUILD / "root"
    if (BUILD / "recipe").is_file() and (BUILD / "recipe").read_text() == sources + PACKAGES:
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
    (folder / f"etc/sudoers.d/{USER}").write_text(f"{USER} ALL=(ALL) NOPASSWD: ALL\n")
    (folder / f"etc/sudoers.d/{USER}").chmod(0o440)
    # What Debian gives a login, which sudo sets again whatever its caller's limit.
    (folder / "etc/security/limits.d/nofile.conf").write_text("* soft nofile 1024\n")
    (folder / "etc/hosts").write_text("127.0.0.1 localhost\n127.0.1.1 debian\n::1 localhost ip6-localhost\n")
    shutil.copy("/etc/resolv.conf", folder / "etc/resolv.conf")
    (BUILD / "recipe").write_text(sources + PACKAGES)
    return folder


if __name__ == "__main__":
    sys.path.insert(0, str(SOURCE))
    sys.exit(main())
