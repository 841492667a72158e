"""A long list of named services, from the manager's answer until each of them is reachable

The keys are loaded one command at a time, so their time is mostly the stand-in daemon's.
"""

import socket
import time

from standins.cells import Command
from standins.checks import wait_for
from standins.ipc_client import IpcClient
from standins.services import get_page
from standins.world import World

from .report import compare

SIZES = (1000, 5000)

ROWS = {
    "page_ms": "a page from the last name, ms",
    "all_ms": "every name and every key in place, ms",
}


def run(sandbox):
    world = World(sandbox)
    services = [world.network.add_web_service(f"host{n}.corp") for n in range(max(SIZES))]
    user = world.add_user_tenant()
    world.network.install(start=False)

    def subject(size):
        return lambda: measure(world, user, services[:size])

    compare(ROWS, {f"{size:,} services": subject(size) for size in SIZES})


def measure(world, user, services):
    """With a new agent and a new daemon, which know none of the services."""
    sandbox, last_name = world.sandbox, services[-1].names[0]
    user.services = services
    requests = len(world.manager.received(Command.LIST_INFO))
    release = world.manager.hold(Command.LIST_INFO)
    world.daemon.start()
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    client = IpcClient(sandbox).log_in(subscriptions=["services_subscription"])
    world.manager.wait_for_message(Command.LIST_INFO, requests + 1)
    wait_for(lambda: world.daemon.state.gateway_enabled, "the gateway")

    start = time.monotonic()
    release.set()
    client.wait_for_event("services_event")
    assert get_page(socket.create_connection((last_name, 80))) == f"Hello from {last_name}"
    page = time.monotonic()
    wait_for(lambda: len(world.daemon.state.private_keys) == len(services), "the keys")
    end = time.monotonic()

    assert sum(name.endswith(".corp") for name in sandbox.hosts()) == len(services)
    client.close()
    agent.kill()
    return {"page_ms": round(1000 * (page - start)), "all_ms": round(1000 * (end - start))}
