"""A client of the agent's IPC endpoint: the stock WebSocket library, behind calls that block.

    client = IpcClient(sandbox, user="bob").log_in(subscriptions=["settings_event"])
    assert client.call("set_setting", {"id": 1, "type": 3, "value": "EN"}) == {"status": "success"}
    assert client.wait_for_event("settings_event")["value"] == "EN"
"""

import asyncio
import itertools
import json
import queue
import ssl
import threading

import websockets

from .checks import PATIENCE
from .programs import IPC_PORT

ABSENT = object()


def array_of_zeros(size):
    """A JSON array of `size` bytes, which costs a parser many times that."""
    return b"[" + b"0," * ((size - 3) // 2) + b"0" + b" " * ((size - 3) % 2) + b"]"


class WebSocketClient:
    """Connects at once. `options` go to `websockets.connect`."""

    def __init__(self, url, **options):
        async def connect():
            return await websockets.connect(
                url, ping_interval=None, open_timeout=None, max_size=None, **options
            )

        self._loop = asyncio.new_event_loop()
        self.socket = self._wait(connect())

    def send(self, message):
        """A text as a text message, bytes as a binary one."""
        self._wait(self.socket.send(message))

    def receive(self, timeout=PATIENCE):
        return self._wait(self.socket.recv(), timeout)

    def send_in_frames(self, data, frame_size, begins=True, ends=True):
        """Sends bytes as a text message, or a part of one, in frames of `frame_size`: `begins` and
        `ends` say whether the part begins and ends the message. Returns how many bytes went out
        before the server closed the connection.
        """
        sent = 0
        try:
            for start in range(0, len(data), frame_size):
                frame = data[start : start + frame_size]
                opcode = 1 if begins and start == 0 else 0
                self._wait(self.socket.write_frame(ends and start + frame_size >= len(data), opcode, frame))
                sent += len(frame)
        except (websockets.ConnectionClosed, websockets.InvalidState):
            pass
        return sent

    def keep_sending(self, data, frame_size, each_a_message=False):
        """Like `send_in_frames`, but frame after frame without a pause for what the server sends, as a client busy
        with its own sending does: it learns of the server's close only once it has sent all, or once its writes
        stall or fail. Each frame is a text message of its own, or a part of one."""

        async def send_all():
            sent = 0
            try:
                for start in range(0, len(data), frame_size):
                    frame = data[start : start + frame_size]
                    final = each_a_message or start + frame_size >= len(data)
                    await self.socket.write_frame(final, 1 if each_a_message or start == 0 else 0, frame)
                    sent += len(frame)
            except (websockets.ConnectionClosed, websockets.InvalidState):
                pass
            return sent

        return self._wait(send_all())

    def ping(self, payload):
        """Returns when the matching pong has come."""
        self._wait(self._wait(self.socket.ping(payload)))

    def pong(self):
        self._wait(self.socket.pong())

    def close(self):
        """Closes in good order; returns the code and reason of the server's answer."""
        self._wait(self.socket.close())
        return self.wait_for_close()

    def wait_for_close(self):
        """Returns the code and reason of the server's close."""
        self._wait(self.socket.wait_closed())
        return self.socket.close_code, self.socket.close_reason

    def _wait(self, operation, timeout=PATIENCE):
        return self._loop.run_until_complete(asyncio.wait_for(operation, timeout))


# The settings that take any text, and the longest text that they take.
FREE_TEXT_SETTINGS = (4, 5, 6, 7, 9, 17, 18, 20)
LONGEST_SETTING = 250 << 10


class IpcClient(WebSocketClient):
    """Connects as root, as the OS user `user`, or over a socket that is already connected.

    It uses TLS unless the workspace's settings say otherwise. `events` holds the (name, data)
    pairs that have been read and that no `wait_for_event` has taken.
    """

    def __init__(self, sandbox, user=None, sock=None):
        folder = sandbox.workspace / "ipc"
        settings = sandbox.saved_settings()
        self.token = (folder / "ipc.token").read_text().strip()
        self.events = []
        self._ids = itertools.count(1)

        if user:
            sock = sandbox.connect_as(user, "127.0.0.1", IPC_PORT)
        scheme, options = "ws", {"sock": sock} if sock else {}
        if settings.get("encrypted_ipc") is not False:
            trust = ssl.create_default_context(cafile=folder / "ipc_cert.pem")
            scheme, options = "wss", {**options, "ssl": trust, "server_hostname": "localhost"}
        super().__init__(f"{scheme}://127.0.0.1:{IPC_PORT}", **options)

    def set_free_text_settings_to_their_longest(self):
        """Makes `get_all_settings` as long as it can be, about 2 MB."""
        for number in FREE_TEXT_SETTINGS:
            value = "v" * LONGEST_SETTING
            assert self.call("set_setting", {"id": number, "type": 3, "value": value}) == {"status": "success"}, number

    def try_to_log_in(self, kind="cli"):
        """Any kind but "cli" is a graphical client. Returns the data of the reply."""
        return self.call("connection", {"ipc_token": self.token, "type": kind})

    def log_in(self, kind="cli", subscriptions=()):
        assert (reply := self.try_to_log_in(kind)) == {"connected": True}, reply
        results = self.call("subscription", {"subscriptions": list(subscriptions)})["subscriptions"]
        assert all(entry["result"] for entry in results), results
        return self

    def call(self, command, data=ABSENT, timeout=PATIENCE):
        """Returns the data of the reply."""
        request = {"command": command, "id": next(self._ids)}
        self.send(json.dumps(request if data is ABSENT else {**request, "data": data}))
        while (reply := self._read_message(timeout)) is None:
            pass
        assert reply.keys() == {"command", "data", "id"} and reply.items() > request.items(), reply
        return reply["data"]

    def wait_for_event(self, name, matching=lambda _data: True, timeout=PATIENCE):
        """Takes the first event of that name whose data `matching` accepts; returns the data."""
        while True:
            for event in self.events:
                if event[0] == name and matching(event[1]):
                    self.events.remove(event)
                    return event[1]
            assert self._read_message(timeout) is None, "A reply to no request"

    def events_so_far(self):
        """`events`, with all that were published before this call: shows that one did not come."""
        self.call("get_version")
        return self.events

    def _read_message(self, timeout):
        """Returns a reply; an event is put aside."""
        text = self.receive(timeout)
        message = json.loads(text)
        canonical = json.dumps(message, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
        assert text == canonical, f"Not compact with sorted keys: {text}"
        if "id" in message:
            return message
        self.events.append((message["command"], message["data"]))
        return None


class ListeningIpcClient(IpcClient):
    """An IpcClient that reads what the agent sends as it comes, on a thread of its own, as a real client's event loop
    does: however long its caller goes between calls, the agent never finds it stalled, and the events wait here.
    Calls block as before.
    """

    def __init__(self, *arguments, **options):
        self._thread = None
        self._received = queue.Queue()
        super().__init__(*arguments, **options)
        asyncio.run_coroutine_threadsafe(self._read_all(), self._loop)

    def receive(self, timeout=PATIENCE):
        try:
            message = self._received.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"Nothing came in {timeout} s") from None
        if isinstance(message, Exception):
            self._received.put(message)  # Every later read fails the same way.
            raise message
        return message

    def close(self):
        try:
            return super().close()
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()

    async def _read_all(self):
        try:
            while True:
                self._received.put(await self.socket.recv())
        except websockets.ConnectionClosed as closed:
            self._received.put(closed)

    def _wait(self, operation, timeout=PATIENCE):
        if self._thread is None:
            self._thread = threading.Thread(target=self._loop.run_forever, name="ipc-client", daemon=True)
            self._thread.start()
        return asyncio.run_coroutine_threadsafe(asyncio.wait_for(operation, timeout), self._loop).result()
