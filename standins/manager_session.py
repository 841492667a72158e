"""One connection of the agent to a stand-in manager: the answers to it, and the pushes."""

import collections
import dataclasses
import enum
import json
import os
import re

from . import cells
from .accounts import Declaration, Mfa
from .cells import Command, read_compact_json, read_terminated, terminated
from .checks import require, wait_for
from .script import Session

ACCEPTED = b"\x01"
REFUSED = b"\x00"

_FIRST_VERSION_WITH_AUDITS = 7
_FIRST_VERSION_WITH_PORTALS = 10
_BULK_FIELDS = ("user_id", "email", "lastname", "firstname", "request_key")

Device = collections.namedtuple("Device", "host_name system public_key")


class Stage(enum.Flag):
    VERSION = enum.auto()
    LOGIN = enum.auto()
    CHALLENGE = enum.auto()
    MFA = enum.auto()
    AUDIT = enum.auto()
    USER = enum.auto()
    SERVICE = enum.auto()
    MONITORING = enum.auto()
    OVER = enum.auto()


class ManagerSession(Session):
    """`messages` holds all that the agent has sent, in order.

    The push methods return at once; `ask` and the methods that return an answer wait for it.
    """

    def __init__(self, manager, connection):
        super().__init__(manager, connection)
        self.messages = []
        self.stage = Stage.VERSION
        self.version = 1
        self.account = None
        self.identity = None
        self.device = None
        self.synchronised = False
        self._manager = manager
        self._secret = None
        self._wrong_codes = 0
        self._knows_stage = True

    def commands(self):
        """The commands received, in order, without the checks that depend on the time."""
        return [each.command for each in self.messages if each.command != Command.CHECK_ALV]

    def received(self, command):
        return [message.payload for message in self.messages if message.command == command]

    def wait_until_closed(self, **timeout):
        wait_for(lambda: not self.is_open, "the end of the manager's session", **timeout)

    # Pushes

    def push(self, command, payload=b"", channel=0):
        self.send_raw(cells.frame(command, payload, channel))

    def ask(self, command, payload=b"", channel=0):
        """Pushes, and returns the agent's next `Message` of the same command."""
        earlier = len(self.messages)
        self.push(command, payload, channel)
        return wait_for(
            lambda: [each for each in self.messages[earlier:] if each.command == command],
            f"an answer to {command.name}",
        )[0]

    def new_services(self, *services):
        self.push(Command.NEW_SERV, self.service_list(services))

    def remove_services(self, *services):
        self.push(Command.REM_SERV, terminated(*(service.onion for service in services)))

    def new_names(self, service, *names):
        self.push(Command.NEW_CLEAR, self._with_names(service, names))

    def remove_names(self, service, *names):
        self.push(Command.REM_CLEAR, self._with_names(service, names))

    def service_info(self, service):
        self.push(Command.SERVICE_INFO, terminated(*service.fields(self.version)))

    def new_identity(self, identity):
        self.push(Command.NEW_CONF, identity.bundle(self._manager.prefix))

    def kick_out(self, reason=0):
        self.push(Command.KICK_OUT, bytes([reason]))

    def error(self, code=1, text=""):
        self.push(Command.ERROR, bytes([code]) + text.encode())

    def audit(self, channel=0):
        """Audits the user again by their `rules`, and returns the results."""
        return json.loads(self.ask(Command.COMPLIANCE_CHECK, self._rules(), channel).payload)

    def subscribe(self, *events, channel=0):
        request = cells.compact_json({"subscriptions": events})
        return json.loads(self.ask(Command.EVENT_SUBSCRIPTION, request, channel).payload)

    def test_connection(self):
        return self.ask(Command.TEST_CONN).payload == ACCEPTED

    def reconfigure(self, virtual_port, ip, port, portal_type=None, has_credentials=False):
        """Moves the published service, and returns whether the agent took the request."""
        text = f"{virtual_port}:{ip}:{port}"
        if portal_type is not None:
            text += f":\0{portal_type}\0{chr(has_credentials)}"
        return self.ask(Command.SET_SRV_CONF, text.encode()).payload == ACCEPTED

    def service_state(self, enable=None):
        """Reads the state, or sets it; returns the status byte."""
        request = b"" if enable is None else bytes([enable])
        return self.ask(Command.SERVICE_STATE, request).payload[0]

    def new_users(self, keys_by_name):
        self.push(Command.NEW_USERS, _user_list(keys_by_name))

    def remove_users(self, *names):
        self.push(Command.REM_USERS, terminated(*names))

    def service_list(self, services):
        return b"".join(terminated(*service.fields(self.version), "") for service in services)

    def _with_names(self, service, names):
        return self.service_list([dataclasses.replace(service, names=list(names))])

    def _rules(self):
        rules = self.account.rules
        if self.version == _FIRST_VERSION_WITH_AUDITS:
            rules = {category: rule["parameters_to_retrieve"] for category, rule in rules.items()}
        return cells.compact_json(rules)

    # Answers

    def reply(self, message, payload):
        """Answers in place of the manager, which can then no longer judge what may follow."""
        self._knows_stage = False
        self._answer(message, payload)

    def serve(self, message):
        name = message.command.name
        require(message.command in _HANDLERS, f"only a manager sends {name}")
        stages, first_version, handler = _HANDLERS[message.command]
        if self._knows_stage:
            require(self.stage in stages, f"{name} arrived in stage {self.stage.name}")
            require(self.version >= first_version, f"{name} arrived at version {self.version}")
        on_any_channel = message.command in _ANSWERED_ON_THE_SAME_CHANNEL
        require(message.channel == 0 or on_any_channel, f"{name} on channel {message.channel}")
        handler(self, message)

    def _converse(self):
        while self.is_open:
            message = cells.read_message(self._connection)
            if message.command == Command.VERSION:
                require(len(message.payload) == 1, f"a version proposal of {message.payload!r}")
                self.version = message.payload[0]
            self.messages.append(message)
            action = self._manager.take_action(lambda command: command in (None, message.command))
            (action or ManagerSession.serve)(self, message)

    def _answer(self, message, payload):
        self.push(message.command, payload, message.channel)

    def _refuse(self, message, reason=b""):
        self.stage = Stage.OVER
        self._answer(message, REFUSED + reason)

    def _on_version(self, message):
        if self.version > self._manager.version:
            self._answer(message, REFUSED + bytes([self._manager.version]))
            return
        self.stage = Stage.LOGIN
        self._answer(message, ACCEPTED)

    def _on_check_alive(self, message):
        _require_empty(message)
        self._answer(message, b"")

    def _on_init_token(self, message):
        code, has_bulk, bulk = message.payload.partition(b"\0")
        user = _with_code(self._manager.users, code.decode())
        if not user or user.code_is_used:
            self._refuse(message, b"Unknown or used activation code")
            return
        if has_bulk:
            user.bulk_enrolment = dict(zip(_BULK_FIELDS, read_terminated(bulk, len(_BULK_FIELDS))))
        user.code_is_used = True
        self.account, self.stage = user, Stage.OVER
        self._answer(message, ACCEPTED + user.identity.bundle(self._manager.prefix))

    def _on_registration_key(self, message):
        code, uuid, name = read_terminated(message.payload, 3)
        self.account = _with_code(self._manager.published_services, code)
        if not self.account:
            self._refuse(message, b"\x01")
            return
        self.account.registrations.append((uuid, name))
        self.stage = Stage.SERVICE
        self._answer(message, ACCEPTED)

    def _on_auth(self, message):
        require(message.payload[:1] == b"\x01", "AUTH does not begin with 01")
        for user in self._manager.users:
            for identity in user.identities:
                if identity.certificate_der() == message.payload[1:]:
                    self.account, self.identity = user, identity
        if not self.account:
            self._refuse(message)
            return
        self.stage, self._secret = Stage.CHALLENGE, os.urandom(32)
        self._answer(message, ACCEPTED)
        self.push(Command.AUTH_CHALL, self.identity.encrypt(self._secret))

    def _on_challenge_response(self, message):
        require(message.payload == self._secret, "the challenge was not solved")
        has_audits = self.version >= _FIRST_VERSION_WITH_AUDITS
        if self.account.mfa:
            self.stage = Stage.MFA
            self._answer(message, _mfa_verdict(self.account.mfa))
        elif has_audits and self.account.monitoring:
            self.stage = Stage.MONITORING
            self._answer(message, bytes([1, 0, 0, 0, 1]))
            self.synchronised = True
        else:
            self._answer(message, bytes([1, 0, 0, 0, 0] if has_audits else [1, 0]))
            self._audit_or_admit()

    def _on_mfa_code(self, message):
        mfa = self.account.mfa
        if read_terminated(message.payload, 1) == [mfa.code]:
            mfa.configured = True
            self._answer(message, ACCEPTED)
            self._audit_or_admit()
            return
        self._wrong_codes += 1
        self._answer(message, REFUSED + bytes([self._wrong_codes < mfa.attempts]) + b"Wrong code")

    def _on_mfa_choice(self, message):
        require(len(message.payload) == 1, f"CONF_MFA carries {message.payload!r}")
        mfa = self.account.mfa or Mfa()
        if message.payload != REFUSED:
            uri = mfa.uri if mfa.may_configure else "NULL"
            self._answer(message, ACCEPTED + bytes([mfa.may_configure]) + terminated(uri))
            return
        self._answer(message, bytes([0, 0]))
        if not self.synchronised:
            self._audit_or_admit()

    def _audit_or_admit(self):
        if self.version < _FIRST_VERSION_WITH_AUDITS:
            self.stage = Stage.USER
            return
        self.stage = Stage.AUDIT
        self.push(Command.AUTH_COMPLIANCE_CHECK, self._rules())

    def _on_audit_results(self, message):
        self.account.audit_results.append(read_compact_json(message.payload))
        if self.account.audit_failure is not None:
            self._answer(message, REFUSED + "\0".join(self.account.audit_failure).encode())
            return
        self.stage = Stage.USER
        self._answer(message, ACCEPTED)

    def _on_organisation_id(self, message):
        _require_empty(message)
        self._answer(message, terminated(self._manager.organisation_id))

    def _on_device(self, message):
        host_name, system, key = read_terminated(message.payload, 3)
        require(re.fullmatch("[A-Za-z0-9+/]{43}=", key), f"the device's key is {key!r}")
        self.device = Device(host_name, system, key)
        self._answer(message, ACCEPTED)

    def _on_list_services(self, message):
        self._send_list(message, lambda: self.service_list(self.account.services))

    def _on_list_users(self, message):
        self._send_list(message, lambda: _user_list(self.account.users))

    def _send_list(self, message, make_list):
        _require_empty(message)
        with self.account.lock:
            self._answer(message, make_list())
            self.synchronised = True

    def _on_declaration(self, message):
        declaration = _read_declaration(message.payload, self.version)
        answer = ACCEPTED
        if declaration.portal_type is not None:
            portal = self.account.portal
            answer += bytes([portal.has_credentials])
            answer += terminated(portal.token, portal.host, portal.port)
        self._answer(message, answer)
        # A portal service asks for no list of users.
        self.synchronised |= declaration.portal_type is not None
        self.account.declarations.append(declaration)

    def _on_access_record(self, message):
        self.account.access_records.append(json.loads(message.payload))
        self._answer(message, ACCEPTED)

    def _on_notification(self, message):
        fields = set(read_compact_json(message.payload))
        require(fields == {"data", "event_name"}, f"a notification with the fields {fields}")
        self._answer(message, cells.compact_json({"response_code": 1}))

    def _on_subscribed(self, message):
        read_compact_json(message.payload)


def _answer_like(pattern):
    """The handler of the agent's answer to a push, which only has to have the right form."""

    def check(_session, message):
        require(re.fullmatch(pattern, message.payload, re.S), f"a malformed answer: {message}")

    return check


# What the agent may send: in which stages, from which protocol version, and who handles it.
_HANDLERS = {
    Command.VERSION: (Stage.VERSION, 0, ManagerSession._on_version),
    Command.CHECK_ALV: (~Stage(0), 1, ManagerSession._on_check_alive),
    Command.INIT_TOKEN: (Stage.LOGIN, 1, ManagerSession._on_init_token),
    Command.REGISTRATION_KEY: (Stage.LOGIN, 3, ManagerSession._on_registration_key),
    Command.AUTH: (Stage.LOGIN, 1, ManagerSession._on_auth),
    Command.AUTH_CHALL: (Stage.CHALLENGE, 1, ManagerSession._on_challenge_response),
    Command.AUTH_MFA: (Stage.MFA, 1, ManagerSession._on_mfa_code),
    Command.CONF_MFA: (Stage.MFA | Stage.USER, 1, ManagerSession._on_mfa_choice),
    Command.AUTH_COMPLIANCE_CHECK: (Stage.AUDIT, 7, ManagerSession._on_audit_results),
    Command.ORG_ID: (Stage.USER | Stage.SERVICE, 1, ManagerSession._on_organisation_id),
    Command.DECL_DEVICE_INFO: (Stage.USER, 1, ManagerSession._on_device),
    Command.LIST_INFO: (Stage.USER, 1, ManagerSession._on_list_services),
    Command.COMPLIANCE_CHECK: (Stage.USER, 7, ManagerSession._on_audit_results),
    Command.EVENT_SUBSCRIPTION: (Stage.USER, 7, ManagerSession._on_subscribed),
    Command.EVENT_NOTIFICATION: (Stage.USER, 7, ManagerSession._on_notification),
    Command.NEW_CONF: (Stage.USER, 1, _answer_like(rb"\x01")),
    Command.NEW_SERV: (Stage.USER, 1, _answer_like(rb"\x01")),
    Command.REM_SERV: (Stage.USER, 1, _answer_like(rb"\x01")),
    Command.NEW_CLEAR: (Stage.USER, 1, _answer_like(rb"\x01")),
    Command.REM_CLEAR: (Stage.USER, 1, _answer_like(rb"\x01")),
    Command.SERVICE_INFO: (Stage.USER, 1, _answer_like(rb"\x01")),
    Command.DECL_F_SRV_CONF: (Stage.SERVICE, 1, ManagerSession._on_declaration),
    Command.LIST_USERS: (Stage.SERVICE, 3, ManagerSession._on_list_users),
    Command.ACCESS_LOG: (Stage.SERVICE, 6, ManagerSession._on_access_record),
    Command.SET_SRV_CONF: (Stage.SERVICE, 1, _answer_like(rb"[\x00\x01]")),
    Command.TEST_CONN: (Stage.SERVICE, 3, _answer_like(rb"[\x00\x01]")),
    Command.SERVICE_STATE: (Stage.SERVICE, 3, _answer_like(rb"[\x00-\x02]")),
    Command.NEW_USERS: (Stage.SERVICE, 3, _answer_like(rb"\x01|\x00.*")),
    Command.REM_USERS: (Stage.SERVICE, 3, _answer_like(rb"\x01|\x00.*")),
}

_ANSWERED_ON_THE_SAME_CHANNEL = {
    Command.AUTH_COMPLIANCE_CHECK,
    Command.COMPLIANCE_CHECK,
    Command.EVENT_SUBSCRIPTION,
    Command.SERVICE_STATE,
    Command.TEST_CONN,
}


def _require_empty(message):
    require(not message.payload, f"{message.command.name} carries {message.payload!r}")


def _with_code(accounts, code):
    return next((account for account in accounts if account.code == code), None)


def _user_list(keys_by_name):
    return b"".join(terminated(name, key) for name, key in keys_by_name.items())


def _mfa_verdict(mfa):
    if mfa.configured:
        return bytes([1, 1, 1, 0])
    grace_period = "NULL" if mfa.grace_period is None else mfa.grace_period
    return bytes([1, 1, 0, mfa.may_configure]) + terminated(grace_period, mfa.uri)


def _read_declaration(payload, version):
    has_portal_flag = version >= _FIRST_VERSION_WITH_PORTALS
    if has_portal_flag and payload[:1] == b"\x01":
        address, *portal = read_terminated(payload[1:], 5)
        return Declaration(*_read_address(address), None, None, *portal)

    if has_portal_flag:
        require(payload[:1] == b"\x00", f"the declaration {payload!r} has no portal flag")
        address, onion, names = read_terminated(payload[1:] + b"\0", 3)
    else:
        onion, address, names = read_terminated(payload + b"\0", 3)
    return Declaration(*_read_address(address), onion, names.split(",") if names else [])


def _read_address(text):
    match = re.fullmatch(r"(\d+):(.+):(\d+)", text)
    require(match, f"the declared address is {text!r}")
    return int(match[1]), match[2], int(match[3])
