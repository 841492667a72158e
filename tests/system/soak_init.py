"""The README's Installing section, word for word, on Debian 12 machines booted under a real init.

Run by `scripts/soak init systemd|openrc`, as root. Outside, it builds the machine's root with
debootstrap (kept under build/init-soak, so that a second run is quick) and boots it with
systemd-nspawn, on a private network and with an overlay in memory, so that each run starts afresh
and nothing reaches this machine's /etc or network. Inside, it runs the README's commands and checks
what a user would: the service runs, a client logs in, a network's service comes and goes through
the init, and the service stops and restarts.
"""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
BUILD = SOURCE / "build/init-soak"
SUITE = "bookworm"
INITS = {
    "systemd": ["systemd-sysv"],
    # The systemd package, which scripts/setup installs, puts `systemctl` on the path as well.
    "openrc": ["openrc", "sysvinit-core"],
}
# systemd-nspawn's --boot would prefer systemd wherever it is installed.
INIT_PROGRAMS = {"systemd": "/lib/systemd/systemd", "openrc": "/sbin/init"}
# systemd-nspawn keeps its own records in a /run of its own, never in this machine's. This machine
# runs no systemd, so there is no unit to make.
NSPAWN = [
    *("unshare", "--mount", "--propagation", "private"),
    *("sh", "-c", 'mount -t tmpfs -o mode=0755 tmpfs /run && exec "$@"', "sh"),
    *("systemd-nspawn", "--quiet", "--keep-unit", "--register=no"),
    *("--resolv-conf=off", "--timezone=off"),
]
SEARCH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
STANDIN_KEYS = SOURCE / ".cache/standin-keys"
BOOT_LIMIT = 120
HOST_NAME = "debian"


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "--inside":
        from tests.system.soak_init_inside import run

        return run(arguments[1])
    if len(arguments) != 1 or arguments[0] not in INITS:
        sys.exit(f"Usage: {sys.argv[0]} {'|'.join(INITS)}")
    init = arguments[0]
    started = time.monotonic()
    root = built_root(init)
    print(f"==> Booting {root} under {init}", flush=True)
    with Machine(init, root) as machine:
        status = machine.run(
            "/usr/bin/python3", "-Bu", "tests/system/soak_init.py", "--inside", init
        ).returncode
    if status != 0:
        print(f"    The machine's console is in {machine.console}")
    outcome = "Passed" if status == 0 else "Failed"
    print(f"==> {outcome} under {init} in {time.monotonic() - started:.0f} s")
    return status


# The root


def built_root(init):
    """Debian 12 with its updates, the packages that scripts/setup names, the init, and sudo."""
    packages = sorted({*setup_packages(), *INITS[init], "sudo"})
    sources = debian_sources()
    folder = BUILD / init
    recipe = sources + "\n".join(packages) + "\n"
    if (folder / "recipe").is_file() and (folder / "recipe").read_text() == recipe:
        return folder / "root"

    print(f"==> Building a Debian 12 root for {init} in {folder}", flush=True)
    shutil.rmtree(folder, ignore_errors=True)
    root = folder / "root"
    root.mkdir(parents=True)
    downloads = {name: BUILD / "packages" / name for name in ("debootstrap", "apt")}
    for path in downloads.values():
        path.mkdir(parents=True, exist_ok=True)
    mirror = sources.split()[1]
    bootstrap = [
        "debootstrap",
        "--variant=minbase",
        f"--cache-dir={downloads['debootstrap']}",
        SUITE,
        root,
        mirror,
    ]
    if subprocess.run(bootstrap, stdout=subprocess.DEVNULL).returncode != 0:
        log = root / "debootstrap/debootstrap.log"
        sys.exit(f"debootstrap failed:\n{log.read_text()[-3000:] if log.exists() else ''}")

    # Nothing that the packages bring is started while they are installed.
    (root / "etc/apt/sources.list").write_text(sources)
    (root / "usr/sbin/policy-rc.d").write_text("#!/bin/sh\nexit 101\n")
    (root / "usr/sbin/policy-rc.d").chmod(0o755)
    install = "apt-get update -qq && apt-get install -y -qq --no-install-recommends " + " ".join(
        packages
    )
    argv = [
        *NSPAWN,
        f"--directory={root}",
        f"--bind={downloads['apt']}:/var/cache/apt/archives",
        "--setenv=DEBIAN_FRONTEND=noninteractive",
        "sh",
        "-ec",
        install,
    ]
    if subprocess.run(argv, stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit(f"Installing the packages into {root} failed")
    (root / "usr/sbin/policy-rc.d").unlink()
    # debootstrap copies these from this machine.
    (root / "etc/hostname").write_text(f"{HOST_NAME}\n")
    (root / "etc/hosts").write_text(
        f"127.0.0.1 localhost\n127.0.1.1 {HOST_NAME}\n::1 localhost ip6-localhost\n"
    )
    (root / "etc/resolv.conf").write_text("")
    (folder / "recipe").write_text(recipe)
    return root


def setup_packages():
    listed = subprocess.run(
        [SOURCE / "scripts/setup", "--list"], capture_output=True, text=True, check=True
    )
    return listed.stdout.split()


def debian_sources():
    """The lines of a sources.list for Debian 12's main part, from this machine's own apt sources.

    The first line names the suite itself.
    """
    lines = []
    for kind, uri, suites, components in apt_sources():
        for suite in suites:
            if kind == "deb" and re.fullmatch(rf"{SUITE}(-\w+)?", suite) and "main" in components:
                lines.append(f"deb {uri} {suite} main\n")
    lines.sort(key=lambda line: line.split()[2] != SUITE)
    if not lines or lines[0].split()[2] != SUITE:
        sys.exit(f"No apt source of this machine offers {SUITE} main")
    return "".join(dict.fromkeys(lines))


def apt_sources():
    """(type, URI, suites, components) for each source of /etc/apt, in apt's order."""
    folder = Path("/etc/apt/sources.list.d")
    for path in [Path("/etc/apt/sources.list"), *sorted(folder.glob("*.list"))]:
        if path.is_file():
            for line in path.read_text().splitlines():
                # deb [option=value ...] uri suite component...
                words = re.sub(r"\[[^]]*\]", "", line.split("#")[0]).split()
                if len(words) >= 3:
                    yield words[0], words[1], [words[2]], words[3:]
    for path in sorted(folder.glob("*.sources")):
        for stanza in re.split(r"\n\s*\n", path.read_text()):
            fields = dict(re.findall(r"^([\w-]+):[ \t]*(.*)$", stanza, re.M))
            if fields.get("Enabled", "yes").lower() == "no":
                continue
            for kind in fields.get("Types", "").split():
                for uri in fields.get("URIs", "").split():
                    suites, components = fields.get("Suites", ""), fields.get("Components", "")
                    yield kind, uri, suites.split(), components.split()


# The machine


class Machine:
    """The root booted with systemd-nspawn; `run` runs a command inside, in the source folder.

    The source folder is seen at the same path inside, read-only but for the release build and the
    stand-ins' keys, so that the README's commands find what they name.
    """

    def __init__(self, init, root):
        self.init = init
        self.root = root
        self.console = BUILD / f"{init}.console"
        self._nspawn = None
        self.leader = None

    def __enter__(self):
        argv = [
            *NSPAWN,
            f"--directory={self.root}",
            f"--machine=zolvane-{self.init}",
            # Changes stay in memory; the root stays as built.
            "--volatile=overlay",
            "--private-network",
            "--bind=/dev/net/tun",
            f"--bind-ro={SOURCE}",
            f"--bind={SOURCE / 'build/release'}",
            f"--bind={STANDIN_KEYS}",
            INIT_PROGRAMS[self.init],
        ]
        STANDIN_KEYS.mkdir(parents=True, exist_ok=True)
        with open(self.console, "wb") as console:
            self._nspawn = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT
            )
        try:
            self.leader = self._wait_for_leader()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        if self.leader:
            # The init of a process namespace takes everything in it along.
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.leader, signal.SIGKILL)
        try:
            self._nspawn.wait(30)
        except subprocess.TimeoutExpired:
            self._nspawn.kill()
            self._nspawn.wait()

    def run(self, *argv, **options):
        """Runs a command inside, as root, with a plain environment."""
        namespaces = ["--mount", "--uts", "--ipc", "--net", "--pid"]
        enter = ["nsenter", f"--target={self.leader}", *namespaces]
        environment = ["env", "-i", f"--chdir={SOURCE}", f"PATH={SEARCH_PATH}", "HOME=/root"]
        return subprocess.run([*enter, *environment, *argv], stdin=subprocess.DEVNULL, **options)

    def _wait_for_leader(self):
        deadline = time.monotonic() + BOOT_LIMIT
        while time.monotonic() < deadline:
            if self._nspawn.poll() is not None:
                console = self.console.read_text(errors="replace")
                sys.exit(f"systemd-nspawn ended with status {self._nspawn.returncode}:\n{console}")
            if leader := self._find_leader():
                return leader
            time.sleep(0.1)
        sys.exit("The machine's init did not start")

    def _find_leader(self):
        """The process that is the first of a new process namespace, below systemd-nspawn."""
        pending = [self._nspawn.pid]
        while pending:
            pid = pending.pop()
            try:
                status = Path(f"/proc/{pid}/status").read_text()
                children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
            except OSError:
                continue
            if re.search(r"^NSpid:.*\s1$", status, re.M):
                # Until it runs the init, it is still setting the machine up.
                return None if os.readlink(f"/proc/{pid}/exe").endswith("/systemd-nspawn") else pid
            pending += map(int, children)
        return None


if __name__ == "__main__":
    sys.path.insert(0, str(SOURCE))
    sys.exit(main(sys.argv[1:]))
