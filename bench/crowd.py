"""Logging in while another user holds idle connections to the endpoint, or floods it with them.

The flood: a process that holds 15,000 descriptors opens 5,000 connections as fast as it can, each of
which needs a search of all its descriptors to be looked up; the login comes amid them.
"""

import time

from standins.ipc_client import IpcClient
from standins.programs import IPC_PORT

from .report import compare

IDLE = 1000
WAITING = 5000
ROWS = {"login": "from the connection to a login, ms", "descriptors": "most descriptors the agent held"}


def run(sandbox):
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    user = sandbox.add_user("crowd")
    subjects = {
        "alone": lambda: log_in(sandbox),
        f"{IDLE:,} idle": lambda: beside_crowd(sandbox, agent, user),
        f"{WAITING:,} waiting": lambda: amid_flood(sandbox, agent, user),
    }
    compare(ROWS, subjects)


def log_in(sandbox):
    start = time.monotonic()
    client = IpcClient(sandbox).log_in()
    elapsed = time.monotonic() - start
    client.close()
    return {"login": round(elapsed * 1000, 1)}


def beside_crowd(sandbox, agent, user):
    before = agent.descriptors()
    # Right away, while the agent still looks them up and most give way to newer ones of their user.
    crowd = sandbox.crowd(user, "127.0.0.1", IPC_PORT, IDLE)
    figures = log_in(sandbox)
    crowd.close()
    agent.wait_for(lambda: agent.descriptors() <= before, "the end of the idle connections")
    return figures


def amid_flood(sandbox, agent, user):
    before = agent.descriptors()
    figures, most = sandbox.flood(agent, user, "127.0.0.1", IPC_PORT, lambda: log_in(sandbox), WAITING)
    agent.wait_for(lambda: agent.descriptors() <= before, "the end of the flood")
    return {**figures, "descriptors": most}
