"""From an empty workspace and an activation code to a page fetched by name. See scripts/demo."""

import json
import sys

from . import isolation
from .checks import wait_for
from .ipc_client import IpcClient
from .sandbox import Sandbox
from .world import World

NAME = "wiki.corp"


def step(text):
    print(f"==> {text}", flush=True)


def show(text):
    print(f"    {text}", flush=True)


def call(client, command, data):
    show(f"> {command} {json.dumps(data)}")
    reply = client.call(command, data)
    show(f"< {json.dumps(reply)}")
    return reply


def run(sandbox):
    step("Starting a sandbox, with stand-ins for the overlay network and for an organisation")
    world = World(sandbox)
    alice = world.manager.add_user("alice", services=[world.network.add_web_service(NAME)])
    show(f"The organisation grants alice {NAME}, and gives her an activation code.")

    step("Starting the agent in an empty workspace")
    sandbox.start_agent().wait_until_listening()
    assert world.fetch(f"http://{NAME}/") is None
    show(f"http://{NAME}/ leads nowhere yet.")

    step("Enrolling with the code, as the OS user alice")
    client = IpcClient(sandbox, sandbox.add_user("alice")).log_in()
    code = {"method": "init_token", "value": alice.token, "connect_now": True}
    reply = call(client, "add_tenant", {"tenant_type": "user", **code})
    assert reply["added"], reply
    show(f"Her certificate and sealed key are in {world.tenant_file(reply['tenant_name'])}")

    step("Waiting for the agent to log in and learn her services")
    address = wait_for(lambda: sandbox.hosts().get(NAME), f"{NAME} in /etc/hosts")
    show(f"/etc/hosts: {address} {NAME}")

    step(f"curl http://{NAME}/")
    page = world.wait_for_page(f"http://{NAME}/")
    show(page)
    assert page == f"Hello from {NAME}"


def main():
    with Sandbox() as sandbox:
        run(sandbox)
    step("Done. The sandbox is gone; this machine's routes and /etc/hosts were never touched.")


if __name__ == "__main__":
    sys.exit(isolation.run_isolated(main))
