"""A process started in the sandbox: its output, its log and how it ended."""

import os
import pwd
import re
import signal
import subprocess
import tempfile
from pathlib import Path

from .checks import PATIENCE, wait_for
from .sockets import is_listening

IPC_PORT = 11037

_SANITIZER_REPORT = re.compile(r"(?:(?:ERROR|WARNING|FATAL): \w+Sanitizer|runtime error:).*")
_CRASHES = (signal.SIGABRT, signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE)


def as_user(user):
    """The arguments of `subprocess.Popen` that start a process as the OS user `user`: a name, or a
    bare user id that /etc/passwd need not know, which is then its group id too."""
    if user is None:
        return {}
    if isinstance(user, int):
        return {"user": user, "group": user, "extra_groups": []}
    entry = pwd.getpwnam(user)
    return {
        "user": entry.pw_uid,
        "group": entry.pw_gid,
        "extra_groups": os.getgrouplist(user, entry.pw_gid),
    }


class Program:
    """Starts `argv` at once. `env` adds to the environment; other options go to `Popen`.

    Standard output and standard error are kept in one file. With `log_folder`, what the program
    adds to the files there counts as its log too. A crash is a fault unless `may_crash` is set.
    """

    def __init__(self, argv, *, env=None, user=None, log_folder=None, may_crash=False, **options):
        self.argv = list(argv)
        self.name = Path(os.fsdecode(argv[0])).name
        self.may_crash = may_crash
        self._log_folder = log_folder
        self._options = {"stdin": subprocess.PIPE, "cwd": "/", **as_user(user), **options}
        self._options["env"] = {"UBSAN_OPTIONS": "print_stacktrace=1", **os.environ, **(env or {})}
        self._earlier_runs = []
        self._launch()

    def _launch(self):
        self._log_offsets = {path: path.stat().st_size for path in self._log_files()}
        descriptor, name = tempfile.mkstemp(prefix=f"{self.name}-")
        self._output = Path(name)
        with open(descriptor, "wb") as output:
            streams = {"stdout": output, "stderr": output}
            self.process = subprocess.Popen(self.argv, **{**streams, **self._options})

    @property
    def pid(self):
        return self.process.pid

    @property
    def running(self):
        return self.process.poll() is None

    def output(self):
        return self._output.read_text(errors="replace")

    def descriptors(self):
        """How many files and sockets the program has open."""
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def threads(self):
        """How many threads the program runs."""
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def log(self):
        """Everything that the program has written since it was last started."""
        parts = [self.output()]
        for path in self._log_files():
            added = path.read_bytes()[self._log_offsets.get(path, 0) :]
            parts.append(added.decode(errors="replace"))
        return "".join(parts)

    def _log_files(self):
        if not self._log_folder or not self._log_folder.is_dir():
            return []
        return sorted(path for path in self._log_folder.iterdir() if path.is_file())

    def log_lines(self, pattern):
        """The lines of the log that hold `pattern`, a text or a compiled expression."""
        expression = re.compile(re.escape(pattern)) if isinstance(pattern, str) else pattern
        return [line for line in self.log().splitlines() if expression.search(line)]

    def wait_for_log(self, pattern, count=1, timeout=PATIENCE):
        """Waits for the `count`th line that holds `pattern` and returns it."""
        what = f"log line {count} with {pattern!r}"
        return self.wait_for(lambda: self.log_lines(pattern)[count - 1 :], what, timeout)[0]

    def wait_until_listening(self, port=IPC_PORT):
        """With the default port, waits for the end of the agent's start-up."""
        self.wait_for(lambda: is_listening(port), f"a listener on port {port}")
        return self

    def wait_for(self, condition, what=None, timeout=PATIENCE):
        """Waits for `condition()`, but fails at once when the program has ended without it."""

        def met():
            was_running = self.running
            value = condition()
            assert value or was_running, (
                f"{self.name} ended with status {self.process.returncode} before {what or 'that'}"
            )
            return value

        return wait_for(met, what, timeout)

    def send_line(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def wait(self, timeout=PATIENCE):
        """Waits for the end and returns the exit status, or the negated signal."""
        return self.process.wait(timeout)

    def stop(self, signal_number=signal.SIGTERM):
        self.process.send_signal(signal_number)
        return self.wait()

    def kill(self):
        return self.stop(signal.SIGKILL)

    def restart(self):
        """Kills the program if it runs and starts it again, with an empty log."""
        self.kill()
        self._earlier_runs.append((self.log(), self._crash()))
        self._launch()
        return self

    def whole_log(self):
        return "--- restarted ---\n".join([*(log for log, _ in self._earlier_runs), self.log()])

    def crashes(self):
        """A line for each run that aborted or that a sanitizer complained about."""
        return list(filter(None, [*(crash for _, crash in self._earlier_runs), self._crash()]))

    def _crash(self):
        if report := _SANITIZER_REPORT.search(self.output()):
            return f"{self.name}: {report.group()}"
        if not self.running and -self.process.returncode in _CRASHES and not self.may_crash:
            return f"{self.name} died of {signal.Signals(-self.process.returncode).name}"
        return None
