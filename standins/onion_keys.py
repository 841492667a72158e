"""Onion service keys and addresses, as the daemon makes and reads them.

A key is an expanded Ed25519 secret key (the clamped scalar and the second half of the seed's
SHA-512, base64); the address is the base32 of the public key, a checksum and the version. The
public key is worked out here with plain integers, since a key in this form has no seed to give
to a library.
"""

import base64
import hashlib
import os

_P = 2**255 - 19
_D = -121665 * pow(121666, _P - 2, _P) % _P
_VERSION = b"\x03"


def _add(a, b):
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    e, f = (y1 - x1) * (y2 - x2) % _P, (y1 + x1) * (y2 + x2) % _P
    g, h = 2 * t1 * t2 * _D % _P, 2 * z1 * z2 % _P
    e, f, g, h = f - e, h - g, h + g, f + e
    return e * f % _P, g * h % _P, f * g % _P, e * h % _P


def _base_point():
    y = 4 * pow(5, _P - 2, _P) % _P
    xx = (y * y - 1) * pow(_D * y * y + 1, _P - 2, _P)
    x = pow(xx, (_P + 3) // 8, _P)
    if (x * x - xx) % _P:
        x = x * pow(2, (_P - 1) // 4, _P) % _P
    if x & 1:
        x = _P - x
    return x, y, 1, x * y % _P


_B = _base_point()


def _times_base(scalar):
    result, point = (0, 1, 1, 0), _B
    while scalar:
        if scalar & 1:
            result = _add(result, point)
        point = _add(point, point)
        scalar >>= 1
    x, y, z, _ = result
    inverse = pow(z, _P - 2, _P)
    x, y = x * inverse % _P, y * inverse % _P
    return (y | (x & 1) << 255).to_bytes(32, "little")


def public_key_of(key):
    """The public key (32 bytes) of a key in the daemon's text form, or None if it is not one."""
    try:
        expanded = base64.b64decode(key, validate=True)
    except ValueError:
        return None
    if len(expanded) != 64:
        return None
    return _times_base(int.from_bytes(expanded[:32], "little"))


def address_of_public_key(public_key):
    checksum = hashlib.sha3_256(b".onion checksum" + public_key + _VERSION).digest()[:2]
    return base64.b32encode(public_key + checksum + _VERSION).decode().lower() + ".onion"


def address_of(key):
    """The onion address of a key in the daemon's text form, or None if it is not one."""
    public_key = public_key_of(key)
    return address_of_public_key(public_key) if public_key else None


def key_from_seed(seed):
    digest = bytearray(hashlib.sha512(seed).digest())
    digest[0] &= 248
    digest[31] &= 127
    digest[31] |= 64
    return base64.b64encode(bytes(digest)).decode()


def new_key():
    return key_from_seed(os.urandom(32))
