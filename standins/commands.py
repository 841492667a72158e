"""Executables whose work is done by a function of this process.

The agent and the service manager start real programs, found by name or path. Each is a few lines
that hand their arguments to this process, so a test reads and steers them as ordinary objects.
"""

import json
import os
from pathlib import Path

from .isolation import ROOT
from .sockets import Listener

_SOCKET = str(ROOT / "commands.socket")

# On SIGTERM it asks the function to finish and still waits for it, so that a stop is complete.
_EXECUTABLE = """#!/usr/bin/python3 -IS
import json, signal, socket, sys
host = socket.socket(socket.AF_UNIX)
host.connect({socket!r})
host.sendall(json.dumps([{key!r}, sys.argv[1:]]).encode() + b"\\n")
signal.signal(signal.SIGTERM, lambda *_: host.shutdown(socket.SHUT_WR))
status, complaint = json.loads(host.makefile().readline() or '[1, ""]')
sys.stderr.write(complaint)
sys.exit(status)
"""


class Failure(Exception):
    """Ends a hosted command with a text on standard error and a failure status."""

    def __init__(self, text, status=1):
        super().__init__(text)
        self.status = status


class CommandHost:
    def __init__(self):
        self._functions = {}
        self._listener = Listener(_SOCKET, self._serve)
        os.chmod(_SOCKET, 0o666)

    def install(self, path, function):
        """Makes `path` run `function(arguments, link)`.

        `link` is a socket that reaches its end when the process is told to stop or is killed.
        """
        self._functions[str(path)] = function
        write_executable(path, _EXECUTABLE.format(socket=_SOCKET, key=str(path)))

    def _serve(self, link):
        with link.makefile() as lines:
            request = lines.readline()
        if not request:
            return
        path, arguments = json.loads(request)
        try:
            self._functions[path](arguments, link)
            outcome = [0, ""]
        except Failure as failure:
            outcome = [failure.status, f"{failure}\n"]
        link.sendall(json.dumps(outcome).encode() + b"\n")


def write_executable(path, text):
    Path(path).write_text(text)
    Path(path).chmod(0o755)
