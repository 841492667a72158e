"""Stand-ins for `systemctl`, and for OpenRC's `rc-service` and `rc-update`.

They record their calls, can be told to fail, and really start, stop and respawn the program that
a service file names. Services are known by their name without ".service".
"""

import collections
import math
import os
import re
import shlex
import subprocess
import threading
import time
from pathlib import Path

from .checks import in_background, report_fault
from .commands import Failure
from .isolation import COMMANDS, is_inside

UNIT_FOLDER = Path("/etc/systemd/system")
SCRIPT_FOLDER = Path("/etc/init.d")
# Where systemd runs as the init; the sandbox's /run is its own.
SYSTEMD_RUNNING = Path("/run/systemd/system")

_RESPAWN_PAUSE = 0.1
_RC_UPDATE_ACTIONS = {"add": "enable", "del": "disable", "delete": "disable"}

Definition = collections.namedtuple("Definition", "argv respawns")


class ServiceManager:
    """`calls` holds each command line, and `actions` the same as (action, service) pairs.

    The actions are "enable", "disable", "start", "stop", "restart" and, for systemd,
    "forget_failure", whatever the command.
    """

    def __init__(self, host):
        self.calls = []
        self.actions = []
        self.enabled = set()
        self._host = host
        self._processes = {}
        self._failed = set()
        self._failures = collections.Counter()
        self._lock = threading.RLock()
        self.use("systemd")

    def use(self, kind, installed=None):
        """Chooses the running init, "systemd", "openrc" or None, and the kinds whose commands the
        machine has: by default that of the init alone.

        `systemctl` fails where systemd is not the init, as the real one does.
        """
        commands = {
            "systemd": {"systemctl": self._systemctl},
            "openrc": {"rc-service": self._rc_service, "rc-update": self._rc_update},
        }
        assert is_inside(), "Only the sandbox's init can be changed"
        self.kind = kind
        if kind == "systemd":
            SYSTEMD_RUNNING.mkdir(parents=True, exist_ok=True)
        elif SYSTEMD_RUNNING.exists():
            SYSTEMD_RUNNING.rmdir()
        for name in (*commands["systemd"], *commands["openrc"]):
            (COMMANDS / name).unlink(missing_ok=True)
        for each in [kind] if installed is None else installed:
            for name, function in commands.get(each, {}).items():
                self._host.install(COMMANDS / name, self._recorded(name, function))

    def fail(self, action, times=math.inf):
        """Makes the next `times` requests for `action` fail; 0 ends the failures."""
        self._failures[action] = times

    def file_of(self, service):
        if self.kind == "openrc":
            return SCRIPT_FOLDER / service
        return UNIT_FOLDER / f"{service}.service"

    def is_installed(self, service):
        return self.file_of(service).exists()

    def is_running(self, service):
        process = self._processes.get(service)
        return process is not None and process.poll() is None

    def has_failed(self, service):
        """Its program failed by itself, and nobody has started or forgotten it since."""
        process = self._processes.get(service)
        return service in self._failed or (process is not None and (process.poll() or 0) > 0)

    def install(self, service, argv):
        """Writes and enables a service file, as an earlier run of the agent would have."""
        path, argv = self.file_of(service), list(map(str, argv))
        if self.kind == "openrc":
            command, arguments = (shlex.quote(shlex.join(part)) for part in (argv[:1], argv[1:]))
            path.write_text(
                f"#!/sbin/openrc-run\nsupervisor=supervise-daemon\n"
                f"command={command}\ncommand_args={arguments}\n"
            )
            path.chmod(0o755)
        else:
            path.write_text(f"[Service]\nExecStart={shlex.join(argv)}\nRestart=on-failure\n")
        self.enable(service)

    def enable(self, service):
        self._definition(service)
        self.enabled.add(service)

    def disable(self, service):
        if service not in self.enabled:
            self._require_installed(service)
        self.enabled.discard(service)

    def start(self, service):
        with self._lock:
            if not self.is_running(service):
                self._spawn(service, self._definition(service))
                self._failed.discard(service)

    def stop(self, service):
        with self._lock:
            if self.has_failed(service):
                self._failed.add(service)
            process = self._processes.pop(service, None)
            if process is None:
                if service not in self._failed:
                    self._require_installed(service)
                return
            process.terminate()
            process.wait()

    def forget_failure(self, service):
        """As systemd, which no longer knows a service that has not failed once nothing needs it."""
        with self._lock:
            if not self.has_failed(service):
                unit = f"{service}.service"
                raise Failure(f"Failed to reset failed state of {unit}: Unit {unit} not loaded.")
            self._failed.discard(service)
            self._processes.pop(service, None)

    def restart(self, service):
        self.stop(service)
        self.start(service)

    def kill(self, service):
        """Kills the program, which comes back if its service file asks for that."""
        process = self._processes[service]
        process.kill()
        process.wait()

    def _recorded(self, name, function):
        def run(arguments, _link):
            with self._lock:
                self.calls.append([name, *arguments])
                function(arguments)

        return run

    def _systemctl(self, arguments):
        if self.kind != "systemd":
            raise Failure("System has not been booted with systemd as init system (PID 1).")
        match [argument for argument in arguments if not argument.startswith("-")]:
            case ["daemon-reload"]:
                self._fail_if_told("daemon-reload")
            case ["is-failed", unit]:
                if not self.has_failed(unit.removesuffix(".service")):
                    raise Failure("" if "--quiet" in arguments else "inactive")
            case ["reset-failed", unit]:
                self._act("forget_failure", unit.removesuffix(".service"))
            case ["enable" | "disable" | "start" | "stop" | "restart" as action, unit]:
                service = unit.removeprefix(f"{UNIT_FOLDER}/").removesuffix(".service")
                self._act(action, service)
                if "--now" in arguments:
                    self._act("start" if action == "enable" else "stop", service)
            case _:
                _refuse_usage("systemctl", arguments)

    def _rc_service(self, arguments):
        match [argument for argument in arguments if not argument.startswith("-")]:
            case [service, "start" | "stop" | "restart" as action]:
                self._act(action, service)
            case _:
                _refuse_usage("rc-service", arguments)

    def _rc_update(self, arguments):
        match arguments:
            case [verb, service, *_] if verb in _RC_UPDATE_ACTIONS:
                self._act(_RC_UPDATE_ACTIONS[verb], service)
            case _:
                _refuse_usage("rc-update", arguments)

    def _act(self, action, service):
        try:
            self._fail_if_told(action)
            getattr(self, action)(service)
        finally:
            self.actions.append((action, service))

    def _fail_if_told(self, action):
        if self._failures[action] > 0:
            self._failures[action] -= 1
            raise Failure(f"Failed to {action}: told to fail.")

    def _require_installed(self, service):
        if not self.is_installed(service):
            raise Failure(f"Service {service} not found.", status=5)

    def _definition(self, service):
        self._require_installed(service)
        read = _read_openrc_script if self.kind == "openrc" else _read_unit
        return read(self.file_of(service))

    def _spawn(self, service, definition):
        try:
            process = subprocess.Popen(definition.argv, cwd="/", stdin=subprocess.DEVNULL)
        except OSError as error:
            raise Failure(f"Failed to start {service}: {error}") from error
        self._processes[service] = process
        if definition.respawns:
            in_background(self._respawn_if_killed, service, definition, process)

    def _respawn_if_killed(self, service, definition, process):
        if process.wait() >= 0:
            return
        time.sleep(_RESPAWN_PAUSE)
        with self._lock:
            if self._processes.get(service) is process and os.path.exists(definition.argv[0]):
                self._spawn(service, definition)


def _refuse_usage(name, arguments):
    report_fault(f"{name} does not understand {arguments}")
    raise Failure("Unknown command.")


def _read_unit(path):
    settings = dict(re.findall(r"^(\w+)=(.*)$", path.read_text(), re.M))
    if "ExecStart" not in settings:
        raise Failure(f"{path} has no ExecStart.")
    words = shlex.split(settings["ExecStart"])
    argv = [word.replace("%%", "%").replace("$$", "$") for word in words]
    return Definition(argv, settings.get("Restart", "no") != "no")


def _read_openrc_script(path):
    if not os.access(path, os.X_OK):
        raise Failure(f"{path} is not executable.")
    # OpenRC, too, reads the script with the shell and then evaluates these variables once more.
    reader = '. "$0" && eval "set -- $command $command_args" && printf "%s\\0" "$supervisor" "$@"'
    result = subprocess.run(["sh", "-c", reader, path], capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure(f"{path}: {result.stderr}")
    supervisor, *argv = result.stdout.split("\0")[:-1]
    return Definition(argv, supervisor == "supervise-daemon")
