"""Logging in while another user holds idle connections to the endpoint."""

import time

from standins.ipc_client import IpcClient
from standins.programs import IPC_PORT

from .report import compare

IDLE = 1000
ROWS = {"login": "from the connection to a login, ms"}


def run(sandbox):
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    user = sandbox.add_user("crowd")
    subjects = {"alone": lambda: log_in(sandbox), f"{IDLE:,} idle": lambda: beside_crowd(sandbox, agent, user)}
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
