"""Runs a function in network, mount and process namespaces of its own.

Inside, the only interface is `lo`, /run is empty and private, changes to /etc stay in memory, and
the machine's service manager cannot be reached. When the function returns, or its caller dies,
every process that it started ends and nothing is left behind.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import traceback
import uuid
from pathlib import Path

ROOT = Path("/run/sandbox")
COMMANDS = ROOT / "bin"
HOSTS = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n"

_SERVICE_COMMANDS = ("systemctl", "rc-service", "rc-update")
_SYSTEM_FOLDERS = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")
_CLONE_NEWNS, _CLONE_NEWPID, _CLONE_NEWNET = 0x20000, 0x20000000, 0x40000000
_MS_REC, _MS_PRIVATE = 0x4000, 0x40000
_PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL(None, use_errno=True)


def is_inside():
    return ROOT.is_dir()


def start_isolated(function):
    """Forks `function` into a new sandbox; returns the id of a child that ends with its result."""
    if os.geteuid() != 0:
        raise PermissionError("The sandbox creates namespaces and OS users: run this with sudo.")
    return _fork(lambda: _enter_namespaces(function))


def run_isolated(function):
    """Runs `function` in a new sandbox and returns its result as an exit status."""
    return wait_for_exit(start_isolated(function))


def wait_for_exit(child):
    return _exit_status(os.waitpid(child, 0)[1])


def _exit_status(wait_status):
    code = os.waitstatus_to_exitcode(wait_status)
    return code if code >= 0 else 128 - code


def _fork(function):
    sys.stdout.flush()
    sys.stderr.flush()
    child = os.fork()
    if child:
        return child
    status = 1
    try:
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        status = function() or 0
    except KeyboardInterrupt:
        status = 128 + signal.SIGINT
    except BaseException:
        traceback.print_exc()
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)


def _enter_namespaces(function):
    _check(_libc.unshare(_CLONE_NEWNS | _CLONE_NEWPID | _CLONE_NEWNET), "unshare")
    # Only children are born into the new process namespace.
    return wait_for_exit(_fork(lambda: _act_as_init(function)))


def _act_as_init(function):
    """Process 1: reaps orphans until `function` ends. The kernel then kills whatever is left."""
    _furnish()
    main = _fork(function)
    while True:
        child, status = os.wait()
        if child == main:
            return _exit_status(status)


def _furnish():
    _mount("/", "none", flags=_MS_REC | _MS_PRIVATE)
    _mount("/proc", "proc")
    _mount("/sys", "sysfs")
    _mount("/run", "tmpfs", "mode=755")
    os.umask(0o022)
    COMMANDS.mkdir(parents=True)
    _furnish_etc()
    _hide_service_commands()

    temporary = ROOT / "tmp"
    temporary.mkdir()
    temporary.chmod(0o1777)
    os.environ["TMPDIR"] = tempfile.tempdir = str(temporary)
    os.environ["PATH"] = os.pathsep.join([str(COMMANDS), *_SYSTEM_FOLDERS])
    # A proxy of the machine cannot be reached from here.
    for name in [name for name in os.environ if name.lower().endswith("_proxy")]:
        del os.environ[name]
    # Whom the agent trusts is for each test to say.
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        os.environ.pop(name, None)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def _furnish_etc():
    _overlay("/etc")
    files = {
        "hosts": HOSTS,
        "resolv.conf": "nameserver 127.0.0.1\n",
        "machine-id": uuid.uuid4().hex + "\n",
    }
    for name, content in files.items():
        path = Path("/etc", name)
        # A link could lead out of the overlay.
        path.unlink(missing_ok=True)
        path.write_text(content)
    for folder in ("/etc/systemd/system", "/etc/init.d"):
        os.makedirs(folder, exist_ok=True)


def _hide_service_commands():
    for name in _SERVICE_COMMANDS:
        while path := shutil.which(name, path=os.pathsep.join(_SYSTEM_FOLDERS)):
            _overlay(os.path.realpath(os.path.dirname(path)))
            os.unlink(path)


def _overlay(folder):
    layer = Path(tempfile.mkdtemp(prefix="layer-", dir=ROOT))
    (layer / "upper").mkdir()
    (layer / "work").mkdir()
    _mount(folder, "overlay", f"lowerdir={folder},upperdir={layer}/upper,workdir={layer}/work")


def _mount(target, kind, options="", flags=0):
    result = _libc.mount(
        kind.encode(), target.encode(), kind.encode(), ctypes.c_ulong(flags), options.encode()
    )
    _check(result, f"mounting {kind} on {target}")


def _check(result, action):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"Cannot build the sandbox: {action}: {os.strerror(error)}")
