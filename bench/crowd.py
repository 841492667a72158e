"""Logging in while another user holds idle connections to the endpoint, or floods it with them.

The flood: a process that holds 15,000 descriptors opens 5,000 connections as fast as it can, each of
which needs a search of all its descriptors to be looked up; the login comes amid them. Then the same
on an agent whose netlink sockets for socket diagnostics fail (EPROTONOSUPPORT), so that the socket
tables answer every lookup; that login is another user's, whose name the agent must find (that agent
logs at debug level, to show it).
"""

import time

from standins import no_socket_diagnostics
from standins.ipc_client import IpcClient
from standins.programs import IPC_PORT

from .report import compare

IDLE = 1000
WAITING = 5000
ROWS = {
    "login": "from the connection to a login, ms",
    "descriptors": "most descriptors the agent held",
    "threads": "most threads the agent ran",
    "named": "logins known by their user's name",
}


def run(sandbox):
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    user = sandbox.add_user("crowd")
    subjects = {
        "alone": lambda: log_in(sandbox),
        f"{IDLE:,} idle": lambda: beside_crowd(sandbox, agent, user),
        f"{WAITING:,} waiting": lambda: amid_flood(sandbox, agent, user),
    }
    compare(ROWS, subjects)
    agent.kill()

    # Outside service mode, for the debug record that names each client's user.
    agent = sandbox.start_agent(env=no_socket_diagnostics.preload()).wait_until_listening()
    other = sandbox.add_user("other")
    subjects = {
        "alone, no diag.": lambda: log_in(sandbox, other, agent),
        f"{WAITING:,} wait, no diag.": lambda: amid_flood(sandbox, agent, user, other),
    }
    compare(ROWS, subjects)


def log_in(sandbox, user=None, agent=None):
    """As root, or as `user`, whose name `agent` then has to find."""
    sock = sandbox.connect_as(user, "127.0.0.1", IPC_PORT) if user else None
    named = len(agent.log_lines(f"USER={user}")) if user else 0
    start = time.monotonic()
    client = IpcClient(sandbox, sock=sock).log_in()
    elapsed = time.monotonic() - start
    client.close()
    figures = {"login": round(elapsed * 1000, 1)}
    if user:
        # The record may reach the file a moment after the login.
        deadline = time.monotonic() + 1
        while len(agent.log_lines(f"USER={user}")) == named and time.monotonic() < deadline:
            time.sleep(0.01)
        figures["named"] = len(agent.log_lines(f"USER={user}")) - named
    return figures


def beside_crowd(sandbox, agent, user):
    before = agent.descriptors()
    # Right away, while the agent still looks them up and most give way to newer ones of their user.
    crowd = sandbox.crowd(user, "127.0.0.1", IPC_PORT, IDLE)
    figures = log_in(sandbox)
    crowd.close()
    agent.wait_for(lambda: agent.descriptors() <= before, "the end of the idle connections")
    return figures


def amid_flood(sandbox, agent, user, other=None):
    before, peaks = agent.descriptors(), {}

    def meanwhile():
        return log_in(sandbox, other, agent)

    figures, _ = sandbox.flood(agent, user, "127.0.0.1", IPC_PORT, meanwhile, WAITING, peaks=peaks)
    agent.wait_for(lambda: agent.descriptors() <= before, "the end of the flood")
    return {**figures, **peaks}
