"""How a test tells the daemon or a manager to misbehave, and what their sessions share."""

import dataclasses
import math
import threading
import time
import typing

from . import sockets


@dataclasses.dataclass
class _Rule:
    request: typing.Any
    action: typing.Callable
    times: float
    skip: int


class Scriptable:
    """A peer whose answers can be replaced, request by request.

    `request` names what to act on: the beginning of a control line, a cell's command, or None for
    any. A rule lets `skip` such requests pass and then holds for `times` of them.
    """

    def __init__(self):
        self.byte_by_byte = False
        self.sessions = []
        self._rules = []
        self._rules_lock = threading.Lock()

    def on(self, request, action, times=1, skip=0):
        """Runs `action(session, received)` instead; `session.serve(received)` is the usual way."""
        with self._rules_lock:
            self._rules.append(_Rule(request, action, times, skip))

    def answer(self, request, reply, **when):
        """Sends `reply` and does nothing else."""
        self.on(request, lambda session, received: session.reply(received, reply), **when)

    def ignore(self, request=None, times=math.inf, **when):
        self.on(request, lambda session, received: None, times, **when)

    def hold(self, request=None, **when):
        """Keeps the answer, and all behind it, back until the returned event is set."""
        release = threading.Event()
        self._serve_after(lambda session: release.wait(), request, when)
        return release

    def delay(self, request, seconds, **when):
        self._serve_after(lambda session: time.sleep(seconds), request, when)

    def cut_reply(self, request=None, after_bytes=4, **when):
        """Serves the request, but closes the connection in the middle of the answer."""
        self._serve_after(lambda session: session.cut_next_write(after_bytes), request, when)

    def behave(self):
        """Forgets every rule."""
        with self._rules_lock:
            self._rules.clear()

    def open_sessions(self):
        return [session for session in self.sessions if session.is_open]

    def drop_connections(self):
        for session in self.open_sessions():
            session.close()

    def _serve_after(self, prepare, request, when):
        def action(session, received):
            prepare(session)
            session.serve(received)

        self.on(request, action, **when)

    def take_action(self, matches):
        """The action of the first live rule whose request `matches`, if there is one."""
        with self._rules_lock:
            for rule in self._rules:
                if rule.times <= 0 or not matches(rule.request):
                    continue
                if rule.skip > 0:
                    rule.skip -= 1
                    continue
                rule.times -= 1
                return rule.action
        return None


class Session:
    """One connection of the agent to a `Scriptable` peer. Any thread may write to it.

    A subclass reads and answers in `_converse()`, and has `serve` and `reply` for the rules.
    """

    def __init__(self, peer, connection):
        self.is_open = True
        self._peer = peer
        self._connection = connection
        self._write_lock = threading.Lock()
        self._cut_after = None

    def run(self):
        self._peer.sessions.append(self)
        try:
            self._converse()
        finally:
            self.close()

    def send_raw(self, data):
        with self._write_lock:
            try:
                sockets.send(self._connection, data[: self._cut_after], self._peer.byte_by_byte)
            except OSError:
                self.close()
            if self._cut_after is not None:
                self.close()

    def cut_next_write(self, after_bytes):
        self._cut_after = after_bytes

    def close(self):
        self.is_open = False
        sockets.hang_up(self._connection)
