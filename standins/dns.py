"""dnsmasq on 127.0.0.1:53, where the sandbox's /etc/resolv.conf points."""

import re

from .isolation import ROOT
from .programs import Program

_TXT = 16
_LONGEST_STRING = 255


class Dns:
    """Serves the records that it is given, from the first one on; no other name exists."""

    def __init__(self):
        self._records = {}
        self._server = None
        self._earlier_log = ""

    def set_txt(self, name, records):
        """Replaces the TXT records of `name`. Each is a text, bytes, or a list of its strings."""
        # dnsmasq answers in the reverse of the order in which it was told.
        lines = [f"dns-rr={name},{_TXT},{_txt_data(record).hex()}" for record in reversed(records)]
        self._records["TXT", name] = lines
        self.start()

    def set_addresses(self, name, addresses):
        """Replaces the A and AAAA records of `name`."""
        self._records["A", name] = [f"host-record={name},{address}" for address in addresses]
        self.start()

    def queries(self):
        """Every question so far, as (type, name) pairs."""
        log = self._earlier_log + (self._server.log() if self._server else "")
        return re.findall(r"query\[(\w+)\] (\S+)", log)

    def start(self):
        # dnsmasq reads such records only when it starts.
        self.stop()
        settings = [
            *("no-resolv", "no-hosts", "local=/#/", "listen-address=127.0.0.1", "bind-interfaces"),
            *("log-queries", "log-facility=-", "no-daemon"),
            *(line for lines in self._records.values() for line in lines),
        ]
        path = ROOT / "dnsmasq.conf"
        path.write_text("\n".join(settings) + "\n")
        self._server = Program(["dnsmasq", f"--conf-file={path}"])
        self._server.wait_for_log("started, version")

    def stop(self):
        """From now on a query is refused at once, as by a closed port."""
        if self._server:
            self._server.kill()
            self._earlier_log += self._server.log()
            self._server = None


def _txt_data(record):
    if isinstance(record, list):
        strings = list(map(_as_bytes, record))
    else:
        text = _as_bytes(record)
        starts = range(0, max(len(text), 1), _LONGEST_STRING)
        strings = [text[start : start + _LONGEST_STRING] for start in starts]
    return b"".join(bytes([len(string)]) + string for string in strings)


def _as_bytes(text):
    return text.encode() if isinstance(text, str) else text
