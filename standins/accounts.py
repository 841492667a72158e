"""What a manager knows of its tenants: people, and the services that machines publish.

A test steers a login by changing these records, and reads what the agent declared from them.
"""

import base64
import collections
import dataclasses
import os
import secrets
import threading
import uuid

from .checks import wait_for

_CODE_LENGTH = 76

Declaration = collections.namedtuple(
    "Declaration",
    "virtual_port ip port onion clear_services portal_type ssh_key rdp_user rdp_password",
    defaults=[None] * 6,
)


@dataclasses.dataclass
class Mfa:
    """With `configured` false the user is asked to enrol, and may decline in a grace period."""

    code: str = "123456"
    configured: bool = True
    may_configure: bool = True
    grace_period: int | None = None
    uri: str = "otpauth://totp/Zolvane?secret=JBSWY3DPEHPK3PXP"
    attempts: int = 3


@dataclasses.dataclass
class Portal:
    """What the manager answers to the declaration of a portal service."""

    host: str = "localhost"
    port: int = 7000
    token: str = "portal-token"
    has_credentials: bool = True


def rule(*parameters, additional_data=()):
    """One category of compliance rules: `user.rules = {"Firewall": rule("os")}`."""
    return {"parameters_to_retrieve": list(parameters), "additional_data": list(additional_data)}


def new_public_key():
    return base64.b64encode(os.urandom(32)).decode()


class Account:
    def __init__(self, manager, name):
        self.manager = manager
        self.name = name
        prefix = manager.onion.removesuffix(".onion")
        self.code = prefix + secrets.token_hex(_CODE_LENGTH)[: _CODE_LENGTH - len(prefix)]
        # Held while a full list or a change to it is sent, so that the agent misses neither.
        self.lock = threading.RLock()

    @property
    def token(self):
        """The activation code or registration key, as a person would enter it."""
        return f"{self.manager.network_identifier}/{self.code}"

    @property
    def sessions(self):
        return [session for session in self.manager.sessions if session.account is self]

    def synchronised_sessions(self):
        return [session for session in self.sessions if session.is_open and session.synchronised]

    def wait_for_session(self):
        """Waits for an open session that has reached its last stage, and returns it."""
        return wait_for(self.synchronised_sessions, f"a synchronised session of {self.name}")[-1]

    def _common_document(self, tenant_type):
        return {
            "tenant_type": tenant_type,
            "manager_transport_onion_address_no_tld": self.manager.onion.removesuffix(".onion"),
            "network": self.manager.network_identifier,
            "enabled": True,
        }


class User(Account):
    """`audit_failure` is None to pass audits, or the list of reasons to fail them with."""

    def __init__(self, manager, name, services=()):
        super().__init__(manager, name)
        self.services = list(services)
        self.identities = [manager.authority.issue(name)]
        self.code_is_used = False
        self.mfa = None
        self.monitoring = False
        self.rules = {}
        self.audit_failure = None
        self.audit_results = []
        self.bulk_enrolment = None

    @property
    def identity(self):
        return self.identities[-1]

    @property
    def enrolled_name(self):
        """The name that the agent gives a tenant made from this user's activation code."""
        return f"{self.manager.prefix}_{self.name}"

    def tenant_document(self):
        return {
            **self._common_document("user"),
            "certificate": self.identity.certificate,
            "private_key": self.identity.private_key,
            "connection_mode": "always_connect_on_system_startup",
        }

    def grant(self, *services):
        """Adds to the list, and tells the sessions that have it already."""
        with self.lock:
            self.services += services
            for session in self.synchronised_sessions():
                session.new_services(*services)

    def revoke(self, *services):
        with self.lock:
            self.services = [service for service in self.services if service not in services]
            for session in self.synchronised_sessions():
                session.remove_services(*services)

    def renew_identity(self):
        """Issues and pushes a new certificate and key. The old ones stay valid."""
        self.identities.append(self.manager.authority.issue(self.name))
        for session in self.synchronised_sessions():
            session.new_identity(self.identity)
        return self.identity


class PublishedService(Account):
    """`users` maps the names of those who may reach the service to their public keys."""

    def __init__(self, manager, name, port=8080, users=()):
        super().__init__(manager, name)
        self.port = port
        self.uuid = str(uuid.uuid4())
        self.users = {user: new_public_key() for user in users}
        self.portal = Portal()
        self.registrations = []
        self.declarations = []
        self.access_records = []

    def tenant_document(self):
        return {
            **self._common_document("service"),
            "name": self.name,
            "registration_key": self.code,
            "uuid": self.uuid,
            "ip_address": "127.0.0.1",
            "port": self.port,
            "virtual_port": self.port,
            "ed25519_key": "",
            "clear_services": [],
        }

    def wait_for_declaration(self, count=1):
        return wait_for(lambda: self.declarations[count - 1 :], f"declaration {count}")[0]

    def allow(self, *names):
        """Adds users, and tells the sessions that have the list already."""
        with self.lock:
            added = {name: new_public_key() for name in names}
            self.users.update(added)
            for session in self.synchronised_sessions():
                session.new_users(added)

    def deny(self, *names):
        with self.lock:
            self.users = {name: key for name, key in self.users.items() if name not in names}
            for session in self.synchronised_sessions():
                session.remove_users(*names)
