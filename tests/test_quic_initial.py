"""Initial unprotection against independent encoders: packets sealed with
`cryptography` over random headers and payloads, and the first datagrams of
real aioquic clients; tampered copies must fail and expose nothing."""
import random

import pytest

import _zelvorin_native as z
from quic_oracle import (V1, V2, aioquic_client_datagrams, aioquic_open_initial, crypto_frames,
                         parse_client_hello, reassemble, seal_initial, varint)

FAILED = {"success": False, "plaintext": b""}


def random_initial(rng):
    version = rng.choice([V1, V2])
    pn_len = rng.randint(1, 4)
    payload = rng.randbytes(rng.choice([max(0, 4 - pn_len), rng.randrange(max(0, 4 - pn_len), 1400)]))
    length = pn_len + len(payload) + 16
    sizes = [s for s in (None, 2, 4, 8) if s is None or length < 1 << (8 * s - 2)]
    packet, pn_offset = seal_initial(
        version, rng.randbytes(rng.randint(0, 20)), payload,
        scid=rng.randbytes(rng.randint(0, 20)),
        token=rng.randbytes(rng.choice([0, 0, rng.randint(1, 300)])),
        pn=rng.randrange(1 << (8 * pn_len)), pn_len=pn_len, length_size=rng.choice(sizes))
    return packet, pn_offset + pn_len, payload


def flip(data, index, bit):
    b = bytearray(data)
    b[index] ^= 1 << bit
    return bytes(b)


def test_sealed_initials_decrypt_and_tampering_fails():
    rng = random.Random(9001)
    for i in range(300):
        packet, header_len, payload = random_initial(rng)
        trailing = rng.randbytes(rng.choice([0, rng.randint(1, 60)]))  # coalesced packets are ignored
        assert z.quic_decrypt_initial(packet + trailing) == {"success": True, "plaintext": payload}, i
        regions = [(0, header_len), (header_len, len(packet) - 16), (len(packet) - 16, len(packet))]
        for lo, hi in regions:  # header, ciphertext, tag
            if hi > lo:
                tampered = flip(packet, rng.randrange(lo, hi), rng.randrange(8))
                assert z.quic_decrypt_initial(tampered + trailing) == FAILED, (i, lo)


def seal(version=V1, payload=b"\x01" * 40, **kw):
    return seal_initial(version, kw.pop("dcid", b"\x11" * 8), payload, **kw)[0]


def raw_initial(token_len, token, rest=b""):
    return b"\xc0\x00\x00\x00\x01\x04abcd\x00" + varint(token_len) + token + rest


# Packets that authenticate apart from the one property named: only the
# header checks can refuse them.
HEADER_CASES = [
    ("v1 Initial", seal(), True),
    ("v2 Initial (type bits 1)", seal(V2), True),
    ("empty payload: Length 20", seal(payload=b"", pn_len=4), True),
    ("Length 19 (sample still in the datagram)", seal(payload=b"", pn_len=3, trailing=bytes(8)), False),
    ("fixed bit clear is not checked", seal(fixed_bit=False), True),
    ("other versions are opened as version 1", seal(0x12345678), True),
    ("DCID of 20 bytes", seal(dcid=b"\x22" * 20), True),
    ("DCID of 21 bytes", seal(dcid=b"\x22" * 21), False),
    ("SCID of 20 bytes", seal(scid=b"\x33" * 20), True),
    ("SCID of 21 bytes", seal(scid=b"\x33" * 21), False),
    ("Length one past the datagram", seal(extra_length=1), False),
    ("v1 with type bits 1 (0-RTT)", seal(type_bits=1), False),
    ("v1 with type bits 2 (Handshake)", seal(type_bits=2), False),
    ("v1 with type bits 3 (Retry)", seal(type_bits=3), False),
    ("v2 with type bits 0 (Retry)", seal(V2, type_bits=0), False),
    ("v2 with type bits 2 (0-RTT)", seal(V2, type_bits=2), False),
    ("header form bit clear", flip(seal(), 0, 7), False),
    ("token past the datagram", raw_initial(40, b"t" * 39), False),
    ("token length cut short", raw_initial(0, b"")[:-1] + b"\x80\x00", False),
    ("9 bytes", seal()[:9], False),
]


@pytest.mark.parametrize("packet,ok", [pytest.param(p, ok, id=n) for n, p, ok in HEADER_CASES])
def test_header_checks(packet, ok):
    r = z.quic_decrypt_initial(packet)
    assert r["success"] is ok
    if not ok:
        assert r["plaintext"] == b""


def test_truncated_and_garbage_datagrams_fail():
    rng = random.Random(77)
    packet = seal(payload=rng.randbytes(300))
    for n in range(len(packet)):
        assert z.quic_decrypt_initial(packet[:n]) == FAILED, n
    for _ in range(3000):
        junk = bytearray(rng.randbytes(rng.randrange(0, 200)))
        if len(junk) > 6:
            junk[0] = rng.choice([0xC0, 0xC3, 0xD1, 0xFF])
            junk[1:5] = rng.choice([V1, V2]).to_bytes(4, "big")
            junk[5] = rng.randrange(24)
        assert z.quic_decrypt_initial(bytes(junk)) == FAILED


@pytest.mark.parametrize("version", [V1, V2], ids=["v1", "v2"])
def test_aioquic_client_initials(version):
    rng = random.Random(version)
    for i in range(12):
        name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789-") for _ in range(rng.randint(1, 40)))
        name = f"h{name}.example"
        fragments = []
        for datagram in aioquic_client_datagrams(version, name, rng.randint(1, 20)):
            opened = aioquic_open_initial(datagram)
            assert opened is not None
            r = z.quic_decrypt_initial(datagram)
            assert r == {"success": True, "plaintext": opened[0]}, (i, name)
            fragments += crypto_frames(r["plaintext"])
            tampered = flip(datagram, rng.randrange(opened[1]), rng.randrange(8))
            assert z.quic_decrypt_initial(tampered) == FAILED
        stream = reassemble(fragments)
        assert stream[0] == 1  # ClientHello at offset 0
        assert parse_client_hello(stream).server_name == name
