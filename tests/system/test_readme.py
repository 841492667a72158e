"""The README's examples, as a user would run them, against the agent in the sandbox."""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"
NAME = "wiki.corp"


def code_blocks(heading):
    """The code blocks below a `###` heading of the README, up to the next heading."""
    part = re.search(rf"^### {heading}\n(.*?)^###? ", README.read_text(), re.S | re.M)[1]
    return re.findall(r"^```\n(.*?)^```\n", part, re.S | re.M)


def test_the_readme_enrols_a_user_with_an_activation_code(world):
    sandbox = world.sandbox
    alice = world.manager.add_user("alice", services=[world.network.add_web_service(NAME)])
    sandbox.start_agent().wait_until_listening()
    [block] = code_blocks("Enrolling")
    # The paths are written for the default prefix, and the code is a placeholder.
    prefix = re.search(r"^`<prefix>` is [^:]*: (/\S+) by default", README.read_text(), re.M)[1]
    block = block.replace(prefix, str(sandbox.workspace))
    block, placed = re.subn(r"^(python3 - )'[^']*'", rf"\1'{alice.token}'", block, flags=re.M)
    assert placed == 1, block

    output = sandbox.run("bash", "-euo", "pipefail", "-c", block, user=sandbox.add_user("alice"))

    login, added = output.splitlines()
    assert login == '{"command":"connection","data":{"connected":true},"id":1}'
    assert added == '{"command":"add_tenant","data":{"added":true,"tenant_name":"corp_alice"},"id":2}'
    assert world.saved_tenant("corp_alice")["local_user"] == "alice"
    assert world.wait_for_page(f"http://{NAME}/") == f"Hello from {NAME}"
