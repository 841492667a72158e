"""The manager's cell protocol: commands, framing, and the texts inside payloads."""

import collections
import enum
import json
import struct

from .checks import require
from .sockets import receive_exactly

FULL_CHUNK = 508

Message = collections.namedtuple("Message", "command channel payload")


class Command(enum.IntEnum):
    VERSION = 1
    CHECK_ALV = 10
    KICK_OUT = 11
    NEW_CONF = 12
    ORG_ID = 13
    COMPLIANCE_CHECK = 14
    EVENT_SUBSCRIPTION = 15
    EVENT_NOTIFICATION = 16
    ERROR = 100
    AUTH = 1000
    AUTH_CHALL = 1001
    INIT_TOKEN = 1002
    REGISTRATION_KEY = 1003
    AUTH_MFA = 1004
    AUTH_COMPLIANCE_CHECK = 1005
    LIST_INFO = 1200
    NEW_SERV = 1201
    REM_SERV = 1202
    NEW_CLEAR = 1203
    REM_CLEAR = 1204
    SERVICE_INFO = 1205
    DECL_DEVICE_INFO = 1206
    CONF_MFA = 1207
    DECL_F_SRV_CONF = 2200
    TEST_CONN = 2201
    SET_SRV_CONF = 2204
    SERVICE_STATE = 2205
    LIST_USERS = 2206
    NEW_USERS = 2207
    REM_USERS = 2208
    ACCESS_LOG = 2210


def chunk(command, payload, channel=0):
    return struct.pack(">HH", command, channel << 9 | len(payload)) + payload


def frame(command, payload=b"", channel=0):
    """A whole message: full chunks, and then a shorter one, which may be empty."""
    starts = range(0, len(payload) + 1, FULL_CHUNK)
    return b"".join(chunk(command, payload[at : at + FULL_CHUNK], channel) for at in starts)


def read_message(connection):
    command, channel, payload = _read_chunk(connection)
    pieces = [payload]
    while len(pieces[-1]) == FULL_CHUNK:
        following = _read_chunk(connection)
        require(following[:2] == (command, channel), f"{command.name} is cut by another message")
        pieces.append(following.payload)
    return Message(command, channel, b"".join(pieces))


def _read_chunk(connection):
    number, word = struct.unpack(">HH", receive_exactly(connection, 4))
    channel, length = divmod(word, 1 << 9)
    require(length <= FULL_CHUNK, f"a chunk of {length} bytes")
    return Message(Command(number), channel, receive_exactly(connection, length))


def terminated(*texts):
    """Each text followed by a zero byte."""
    return b"".join(str(text).encode() + b"\0" for text in texts)


def read_terminated(payload, count):
    *texts, rest = payload.decode().split("\0")
    require(len(texts) == count and not rest, f"not {count} terminated texts: {payload!r}")
    return texts


def compact_json(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def read_compact_json(payload):
    value = json.loads(payload)
    require(payload == compact_json(value), f"not compact JSON with sorted keys: {payload!r}")
    return value
