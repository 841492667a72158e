"""The agent is killed at random moments while it saves. Run by `scripts/soak kills`."""

import base64
import itertools
import json
import random
import threading
import time
from pathlib import Path

import pytest
import websockets
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from standins.ipc_client import IpcClient

ROUNDS = 200
OWN_LINE = "192.0.2.7 printer.home # mine"
SSH_USER_SETTING = {"id": 9, "type": 3}


class Operator:
    """Keeps the agent saving, and knows what the files may hold.

    While a request is under way, both the old value and the new one are right.
    """

    def __init__(self, sandbox, world):
        self.sandbox = sandbox
        self.world = world
        self.numbers = itertools.count(1024)
        self.setting = {""}
        self.port = {world.saved_tenant("web")["port"]}
        self.users = {}
        self.certain = {"web"}
        self.requests = 0

    def work_until_cut_off(self):
        actions = [self.change_setting, self.edit_service, self.add_user, self.toggle, self.remove]
        try:
            client = IpcClient(self.sandbox).log_in()
            while True:
                random.choice(actions)(client)
                self.requests += 1
        except (OSError, EOFError, websockets.WebSocketException):
            pass

    def change_setting(self, client):
        value = "u" * random.randrange(2000) + str(next(self.numbers))
        self.setting.add(value)
        assert client.call("set_setting", {**SSH_USER_SETTING, "value": value})["status"] == "success"
        self.setting = {value}

    def edit_service(self, client):
        port = next(self.numbers)
        self.port.add(port)
        request = {"tenant_type": "service", "tenant_name": "web", "ip_address": "127.0.0.1"}
        if client.call("edit_tenant", {**request, "port": port})["edited"]:
            self.port = {port}

    def add_user(self, client):
        name = f"user{next(self.numbers)}"
        service = self.world.network.add_web_service(f"{name}.corp")
        user = self.world.manager.add_user(name, [service])
        self.users[user.enrolled_name] = user
        request = {"tenant_type": "user", "method": "init_token", "value": user.token}
        reply = client.call("add_tenant", {**request, "connect_now": True})
        assert reply["added"], reply
        self.certain.add(user.enrolled_name)

    def toggle(self, client):
        command = random.choice(["connect_tenants", "disconnect_tenants"])
        client.call(command, {"tenant_type": "user", "tenants": self.saved_users()[-2:]})

    def remove(self, client):
        for name in self.saved_users()[:-4]:
            self.certain.discard(name)
            client.call("remove_tenant", {"tenant_type": "user", "tenant_name": name})

    def saved_users(self):
        return [name for name in self.users if self.world.tenant_file(name).exists()]

    def check_files(self):
        workspace = self.sandbox.workspace
        settings = json.loads((workspace / "settings.json").read_text())
        assert len(settings) == 21 and settings["SSH_Config_username"] in self.setting

        documents = {path.stem: json.loads(path.read_text()) for path in workspace.glob("config/*.conf")}
        assert self.certain <= documents.keys()
        assert documents.pop("web")["port"] in self.port
        for name, document in documents.items():
            assert self.unseal(document["private_key"]) == self.users[name].identity.private_key.strip()
        assert OWN_LINE in Path("/etc/hosts").read_text().splitlines()

    def unseal(self, pem):
        key = (self.sandbox.workspace / "secrets/private-key-encryption").read_text()
        payload = base64.b64decode("".join(pem.splitlines()[1:-1]))
        return AESGCM(bytes.fromhex(key)).decrypt(payload[1:13], payload[13:], None).decode()


@pytest.mark.time_limit(3600)
def test_every_file_is_old_or_new_after_every_kill(sandbox, world):
    with open("/etc/hosts", "a") as hosts:
        print(OWN_LINE, file=hosts)
    world.add_service_tenant("web")
    operator = Operator(sandbox, world)
    agent = sandbox.start_agent()

    for _ in range(ROUNDS):
        agent.wait_until_listening()
        assert not agent.log_lines("Failed to load file")
        killer = threading.Timer(random.uniform(0, 0.6), agent.process.kill)
        killer.start()
        operator.work_until_cut_off()
        killer.join()
        assert agent.wait() == -9
        operator.check_files()

        # The start-up saves every file too.
        agent.restart()
        time.sleep(random.uniform(0, 0.15))
        agent.kill()
        operator.check_files()
        agent.restart()

    print(f"{2 * ROUNDS} kills, {operator.requests} requests, {len(operator.users)} enrolments")
