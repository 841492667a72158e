"""A machine whose kernel will not answer socket diagnostics: a library, preloaded into a program,
that fails every netlink socket of that family with an errno of our choice.
"""

import errno
import subprocess
from pathlib import Path

from . import isolation

_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int);
    if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
        errno = REFUSAL;
        return -1;
    }
    if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}
"""


def preload(refusal="EPROTONOSUPPORT"):
    """The environment that makes a program's netlink sockets for socket diagnostics fail with
    `refusal`, the name of an errno."""
    number = getattr(errno, refusal)
    library = isolation.ROOT / f"no-socket-diagnostics-{refusal}.so"
    if not library.exists():
        source = library.with_suffix(".c")
        source.write_text(_SOURCE)
        # The compiler that scripts/setup installs: a bare Debian has no `cc`.
        command = ["clang-19", "-shared", "-fPIC", "-O2", f"-DREFUSAL={number}", "-o", str(library), str(source), "-ldl"]
        subprocess.run(command, check=True, capture_output=True)
    return {"LD_PRELOAD": str(library)}


def is_preloaded(program, environment):
    """Whether the library of `environment` is mapped into the running program."""
    library = environment["LD_PRELOAD"]
    return library in Path(f"/proc/{program.pid}/maps").read_text()
