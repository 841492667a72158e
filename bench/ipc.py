"""The endpoint for clients: how soon it serves, what the idle agent holds, and replies under load."""

import re
import socket
import time
from pathlib import Path

from standins.accounts import Portal
from standins.checks import PATIENCE
from standins.ipc_client import IpcClient
from standins.programs import IPC_PORT
from standins.tunnel_server import Authority, TunnelServer, tls
from standins.tunnel_streams import TcpStream
from standins.world import World

from .report import compare, p95_delay
from .tunnel import carry

START_ROWS = {"login": "from the start to a login, ms", "memory": "resident when idle, MiB"}
REPLY_ROWS = {"reply": "reply to get_version, p95 ms"}


def run(sandbox):
    agent = sandbox.start_agent(service_mode=True).wait_until_listening()
    compare(START_ROWS, {"no tenants": lambda: start_up(sandbox, agent)})
    agent.kill()
    replies(sandbox)


def start_up(sandbox, agent):
    agent.kill()
    start = time.monotonic()
    agent.restart()
    client = IpcClient(sandbox, sock=connect_when_open()).log_in()
    elapsed = time.monotonic() - start
    client.close()

    time.sleep(1)
    status = Path(f"/proc/{agent.pid}/status").read_text()
    resident = int(re.search(r"VmRSS:\s*(\d+) kB", status)[1])
    return {"login": round(elapsed * 1000), "memory": round(resident / 1024, 1)}


def connect_when_open():
    deadline = time.monotonic() + PATIENCE
    while True:
        try:
            return socket.create_connection(("127.0.0.1", IPC_PORT))
        except ConnectionRefusedError:
            assert time.monotonic() < deadline, "The endpoint did not open"
            time.sleep(0.001)


def replies(sandbox):
    """Of an agent with one portal service, while its tunnel rests and while it carries all it can."""
    world = World(sandbox)
    authority = Authority(sandbox.workspace / "authority")
    server = TunnelServer(tls(authority.context("localhost")))
    local = socket.create_server(("127.0.0.1", 0))
    service = world.manager.add_published_service("bulk", port=local.getsockname()[1])
    service.portal = Portal(port=server.port)
    server.add_service(service.uuid, service.portal.token)
    world.write_tenant(service, portal=True, portal_service_type="http")
    sandbox.start_agent(service_mode=True, env={"SSL_CERT_FILE": str(authority.file)}).wait_until_listening()
    server.wait_for_login(service.uuid)
    client = IpcClient(sandbox).log_in()

    def saturate():
        carry(server.open_channel(service.uuid), TcpStream(local.accept()[0]))

    def reply_during(load):
        return {"reply": p95_delay(lambda: client.call("get_version"), load)}

    subjects = {"idle": lambda: reply_during(lambda: time.sleep(1)), "full tunnel": lambda: reply_during(saturate)}
    compare(REPLY_ROWS, subjects)
    client.close()
