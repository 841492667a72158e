"""A stand-in for an organisation's manager, reached through the daemon at its onion address."""

from .accounts import PublishedService, User
from .authority import Authority
from .checks import wait_for
from .manager_session import ManagerSession
from .script import Scriptable
from .services import new_onion_address


class Manager(Scriptable):
    """Speaks protocol `version`, and offers it to an agent that proposes a later one.

    A rule's request is a `cells.Command`; None is any. With `online` false the daemon refuses new
    connections to it.
    """

    port = 5000

    def __init__(self, network_identifier, prefix="corp"):
        super().__init__()
        self.network_identifier = network_identifier
        self.onion = new_onion_address()
        self.online = True
        self.version = 11
        self.prefix = prefix
        self.organisation_id = f"{prefix}-{self.onion[:8]}"
        self.authority = Authority(f"{prefix} authority")
        self.users = []
        self.published_services = []

    def add_user(self, name, services=()):
        self.users.append(User(self, name, services))
        return self.users[-1]

    def add_published_service(self, name, **details):
        self.published_services.append(PublishedService(self, name, **details))
        return self.published_services[-1]

    def serve(self, connection):
        ManagerSession(self, connection).run()

    def received(self, command):
        """The payloads of that command, over all sessions."""
        return [payload for session in self.sessions for payload in session.received(command)]

    def wait_for_message(self, command, count=1):
        """Waits until the `count`th message of that command has arrived; returns its payload."""
        return wait_for(lambda: self.received(command)[count - 1 :], command.name)[0]

    def wait_for_connection(self, count=1):
        """Waits for the `count`th connection, however far it gets, and returns its session."""
        return wait_for(lambda: self.sessions[count - 1 :], f"connection {count} to the manager")[0]
