"""A manager's certificate authority, and the identities that it issues."""

import dataclasses
import datetime
import fcntl
import itertools
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.serialization import Encoding

from .sandbox import REPOSITORY

# The challenge is 512 bytes long, which takes a key of this size. One takes seconds to make, so
# identities take turns with a few that are kept between runs.
_KEY_BITS = 4096
_KEY_CACHE = REPOSITORY / ".cache/standin-keys"
_key_numbers = itertools.cycle(range(3))
_serial_numbers = itertools.count(0x1A01)


@dataclasses.dataclass(frozen=True)
class Identity:
    """The certificate and key are PEM texts; `username` is what the agent tells its daemon."""

    username: str
    certificate: str
    private_key: str

    def bundle(self, prefix):
        return f"{prefix}\0{self.certificate}{self.private_key}".encode()

    def certificate_der(self):
        return self._parsed().public_bytes(Encoding.DER)

    def encrypt(self, secret):
        oaep = padding.OAEP(padding.MGF1(hashes.SHA256()), hashes.SHA256(), label=None)
        return self._parsed().public_key().encrypt(secret, oaep)

    def _parsed(self):
        return x509.load_pem_x509_certificate(self.certificate.encode())


class Authority:
    def __init__(self, name):
        self._name = name
        self._key = ec.generate_private_key(ec.SECP256R1())

    def issue(self, common_name):
        private_key, public_key = _cached_key_pair(next(_key_numbers))
        serial_number = next(_serial_numbers)
        now = datetime.datetime.now(datetime.timezone.utc)
        certificate = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name))
            .issuer_name(_name(self._name))
            .public_key(serialization.load_pem_public_key(public_key.encode()))
            .serial_number(serial_number)
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .sign(self._key, hashes.SHA256())
        )
        pem = certificate.public_bytes(Encoding.PEM).decode()
        return Identity(f"{common_name}-{serial_number:X}", pem, private_key)


def _name(common_name):
    return x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, common_name)])


def _cached_key_pair(number):
    _KEY_CACHE.mkdir(parents=True, exist_ok=True)
    with open(_KEY_CACHE / str(number), "a+") as file:
        # The stand-ins run as root in a tree that is the caller's: the keys are whoever's folder it is.
        owner = _KEY_CACHE.stat()
        os.fchown(file.fileno(), owner.st_uid, owner.st_gid)
        fcntl.flock(file, fcntl.LOCK_EX)
        file.seek(0)
        if not (pair := file.read()):
            file.write(pair := _new_key_pair())
    return pair.split("\0")


def _new_key_pair():
    key = rsa.generate_private_key(65537, _KEY_BITS)
    private = key.private_bytes(
        Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    public = key.public_key().public_bytes(
        Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    return (private + b"\0" + public).decode()
