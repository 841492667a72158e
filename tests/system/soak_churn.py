"""Fifty tenants on three networks, with everything changing. Run by `scripts/soak churn`."""

import ipaddress
import os
import random
import re
import time
from pathlib import Path

import pytest

from standins.checks import wait_for
from standins.ipc_client import ListeningIpcClient
from standins.sandbox import build_folder

SECONDS = int(os.environ.get("ZOLVANE_CHURN_SECONDS", 600))
WARM_UP = min(60, SECONDS // 2)
USERS, SERVICES = 40, 10
SETTLING = 180


def is_address(name):
    try:
        return bool(ipaddress.ip_address(name))
    except ValueError:
        return False


class Fleet:
    """Every tenant has a manager of its own; the tenants of a network share its services."""

    def __init__(self, sandbox, world):
        self.sandbox = sandbox
        self.networks = [world.network, *map(world.add_network, ["b.example", "c.example"])]
        self.offered = {
            network.identifier: [
                network.add_web_service(f"s{i}.{network.identifier}", f"198.51.100.{20 * n + i + 1}")
                for i in range(20)
            ]
            for n, network in enumerate(self.networks)
        }
        managers = (self.networks[i % 3].add_manager(f"org{i}") for i in range(USERS + SERVICES))
        self.users = [world.add_user_tenant(f"u{i}", manager=next(managers)) for i in range(USERS)]
        self.services = [
            world.add_service_tenant(f"s{i}", ["ann"], manager=next(managers)) for i in range(SERVICES)
        ]
        self.tenants = self.users + self.services
        self.agent = sandbox.start_agent(service_mode=True)
        self.agent.wait_for(lambda: (sandbox.workspace / "ipc/ipc_key.pem").exists(), timeout=SETTLING)
        self.agent.wait_until_listening()
        # It reads the events as they come, though the churn only looks at what its own calls bring: the agent cuts a
        # subscriber that takes nothing for 10 s, and settling can take longer.
        self.client = ListeningIpcClient(sandbox).log_in(subscriptions=["services_subscription"])

    def churn(self, seconds):
        weights = {
            self.change_grants: 400,
            self.change_users: 100,
            lambda: self.ask("connect_tenants", random.choice(self.tenants)): 200,
            lambda: self.ask("disconnect_tenants", random.choice(self.tenants)): 80,
            lambda: random.choice(self.tenants).manager.drop_connections(): 20,
            lambda: self.client.call(random.choice(["get_services", "get_tenants"])): 40,
            lambda: random.choice(self.networks).daemon.restart(): 1,
            lambda: random.choice(self.networks).kill_daemon(): 1,
        }
        end, steps = time.monotonic() + seconds, 0
        while time.monotonic() < end:
            random.choices(list(weights), weights.values())[0]()
            self.client.events.clear()
            assert self.agent.running
            steps += 1
            time.sleep(0.02)
        return steps

    def change_grants(self):
        user = random.choice(self.users)
        service = random.choice(self.offered[user.manager.network_identifier])
        (user.revoke if service in user.services else user.grant)(service)

    def change_users(self):
        service, name = random.choice(self.services), f"guest{random.randrange(5)}"
        (service.deny if name in service.users else service.allow)(name)

    def ask(self, command, tenant):
        kind = "user" if tenant in self.users else "service"
        self.client.call(command, {"tenant_type": kind, "tenants": [tenant.name]})

    def settle(self):
        """Gives each connected tenant a fresh full list, and waits until the machine agrees."""
        listed = self.client.call("get_tenants")["tenants"]
        names = {entry["tenant_name"] for entry in listed if entry["status"] != "disconnected"}
        connected = [tenant for tenant in self.tenants if tenant.name in names]
        for tenant in connected:
            tenant.manager.drop_connections()
        try:
            wait_for(lambda: self.actual(connected) == self.granted(connected), timeout=SETTLING)
        except AssertionError:
            assert self.actual(connected) == self.granted(connected)
            raise
        return len(connected)

    def granted(self, connected):
        users = [tenant for tenant in connected if tenant in self.users]
        names = {name for user in users for service in user.services for name in service.names}
        return {
            "sessions": {tenant.name: int(tenant in connected) for tenant in self.tenants},
            "routes": set(filter(is_address, names)),
            "hosts": {name for name in names if not is_address(name)},
            **{user.name: {service.onion for service in user.services} for user in users},
            **{each.name: set(each.users) for each in connected if each in self.services},
        }

    def actual(self, connected):
        return {
            "sessions": {tenant.name: len(tenant.synchronised_sessions()) for tenant in self.tenants},
            "routes": self.sandbox.routes() - {"44.0.0.0/8"},
            "hosts": {name for name in self.sandbox.hosts() if name.endswith(".example")},
            **{tenant.name: self.daemon_keys(tenant) for tenant in connected},
        }

    def daemon_keys(self, tenant):
        manager = tenant.manager
        state = next(n for n in self.networks if n.identifier == manager.network_identifier).daemon.state
        if tenant in self.users:
            return {key.onion for key in state.private_keys if key.organisation == manager.organisation_id}
        onion = tenant.declarations[-1].onion if tenant.declarations else None
        if onion not in state.onion_services:
            return None
        return {key.user for key in state.public_keys if key.onion == onion}

    def resources(self):
        """Descriptors and KiB of memory, with every tenant connected and at rest."""
        for tenant in self.tenants:
            self.ask("connect_tenants", tenant)
        assert self.settle() == len(self.tenants)
        time.sleep(12)  # The idle threads of the blocking pool have gone by then.
        process = Path(f"/proc/{self.agent.pid}")
        memory = re.search(r"VmRSS:\s*(\d+)", (process / "status").read_text())[1]
        return len(os.listdir(process / "fd")), int(memory)


@pytest.mark.time_limit(SECONDS + 5 * SETTLING)
def test_the_machine_ends_as_the_managers_say_and_nothing_has_leaked(sandbox, world):
    fleet = Fleet(sandbox, world)
    steps = fleet.churn(WARM_UP)
    descriptors, memory = fleet.resources()

    steps += fleet.churn(SECONDS - WARM_UP)
    connected = fleet.settle()
    descriptors_after, memory_after = fleet.resources()

    print(f"{steps} steps; {connected} tenants were connected at the end")
    print(f"descriptors {descriptors} -> {descriptors_after}, memory {memory} -> {memory_after} KiB")
    assert descriptors_after <= descriptors
    # A sanitizer keeps freed memory on purpose.
    assert build_folder().name != "release" or memory_after <= memory * 1.1
