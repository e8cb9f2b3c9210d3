"""The module's QUIC primitives: published vectors, an independent oracle on
random inputs, and the Python calling conventions."""
import hashlib
import json
import random

import pytest

import _zelvorin_native as z
from conftest import SHARED
from quic_oracle import SALTS, hmac_sha256


def vector_cases(name, *keys):
    """Cases of a shared vector file as pytest params (none when absent)."""
    if SHARED is None:
        return []
    data = json.loads((SHARED / "vectors" / name).read_text())
    return [pytest.param(c, id=c["id"]) for k in keys for c in data[k]]


def vectors(name):
    if SHARED is None:
        pytest.skip("../shared is absent")
    return json.loads((SHARED / "vectors" / name).read_text())


def message(case):
    if "message_repeat" in case:
        r = case["message_repeat"]
        return bytes.fromhex(r["byte_hex"]) * r["count"]
    return bytes.fromhex(case["message_hex"])


@pytest.mark.parametrize("case", vector_cases("sha256.json", "cases", "supplementary_cases"))
def test_sha256_published_digests(case):
    assert z.quic_sha256(message(case)).hex() == case["digest_hex"]


@pytest.mark.parametrize("case", vector_cases("hmac_sha256.json", "cases"))
def test_hmac_rfc4231(case):
    mac = z.quic_hmac_sha256(bytes.fromhex(case["key_hex"]), bytes.fromhex(case["data_hex"])).hex()
    assert len(mac) == 64
    want = case["mac_hex"]
    assert (mac[: len(want)] if case.get("truncated") else mac) == want


@pytest.mark.parametrize("case", vector_cases("hkdf.json", "cases"))
def test_hkdf_extract_rfc5869(case):
    salt, ikm = bytes.fromhex(case["salt_hex"]), bytes.fromhex(case["ikm_hex"])
    assert z.quic_hkdf_extract(salt, ikm).hex() == case["prk_hex"]


def test_hkdf_extract_empty_salt_is_hashlen_zeros():
    rng = random.Random(5)
    for n in (0, 1, 22, 80):
        ikm = rng.randbytes(n)
        prk = z.quic_hkdf_extract(b"", ikm)
        assert prk == z.quic_hkdf_extract(bytes(32), ikm) == z.quic_hmac_sha256(b"", ikm)
        assert prk == hmac_sha256(bytes(32), ikm)


@pytest.mark.parametrize("name", ["quic_v1_initial.json", "quic_v2_initial.json"])
def test_hkdf_extract_gives_the_initial_secret(name):
    v = vectors(name)
    salt = bytes.fromhex(v["initial_salt_hex"])
    assert salt == SALTS[int(v["version_hex"], 16)]
    secret = z.quic_hkdf_extract(salt, bytes.fromhex(v["client_dcid_hex"]))
    assert secret.hex() == v["initial_secret_hex"]


def test_primitives_match_the_oracle_on_random_inputs():
    rng = random.Random(1234)
    # Lengths around the 64-byte block and the 55/56-byte padding edge.
    lengths = [0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000] + [rng.randrange(0, 3000) for _ in range(40)]
    for n in lengths:
        data = rng.randbytes(n)
        assert z.quic_sha256(data) == hashlib.sha256(data).digest(), n
        key = rng.randbytes(rng.choice([0, 1, 32, 63, 64, 65, 131, rng.randrange(0, 300)]))
        assert z.quic_hmac_sha256(key, data) == hmac_sha256(key, data), (len(key), n)
        salt = rng.randbytes(rng.choice([1, 20, 32, 100]))
        assert z.quic_hkdf_extract(salt, data) == hmac_sha256(salt, data)


class Bytes(bytes):
    pass


FUNCTIONS = [
    ("quic_sha256", 1, "SHA-256 hash"),
    ("quic_hmac_sha256", 2, "HMAC-SHA256"),
    ("quic_hkdf_extract", 2, "HKDF-Extract (SHA-256)"),
    ("quic_decrypt_initial", 1, "Decrypt QUIC Initial packet"),
]


@pytest.mark.parametrize("name,arity,doc", FUNCTIONS)
def test_calling_conventions(name, arity, doc):
    fn = getattr(z, name)
    assert fn.__doc__.strip().splitlines()[-1] == doc
    assert fn.__doc__.startswith(f"{name}(" + ", ".join(f"arg{i}: bytes" for i in range(arity)) + ")")
    fn(*[b"x"] * arity)
    fn(*[Bytes(b"x")] * arity)  # a bytes subclass is bytes
    for bad in ("x", bytearray(b"x"), memoryview(b"x"), None, 1):
        for pos in range(arity):
            args = [b"x"] * arity
            args[pos] = bad
            with pytest.raises(TypeError):
                fn(*args)
    with pytest.raises(TypeError):
        fn(*[b"x"] * (arity + 1))
    with pytest.raises(TypeError):  # positional only: the last argument by its generated name
        fn(*[b"x"] * (arity - 1), **{f"arg{arity - 1}": b"x"})


def test_result_sizes_and_empty_input():
    assert z.quic_sha256(b"") == hashlib.sha256(b"").digest()
    for fn in (z.quic_hmac_sha256, z.quic_hkdf_extract):
        out = fn(b"", b"")
        assert type(out) is bytes and len(out) == 32


@pytest.mark.parametrize("data", [b"", b"\xc0", b"\xc0\x00\x00\x00\x01", bytes(9), b"\x40" * 1200])
def test_decrypt_failure_dict(data):
    r = z.quic_decrypt_initial(data)
    assert type(r) is dict and list(r) == ["success", "plaintext"]
    assert r["success"] is False and r["plaintext"] == b"" and type(r["plaintext"]) is bytes


@pytest.mark.parametrize("name", ["quic_v1_initial.json", "quic_v2_initial.json"])
def test_decrypt_appendix_client_initial(name):
    c = vectors(name)["client_initial"]
    r = z.quic_decrypt_initial(bytes.fromhex(c["protected_packet_hex"]))
    assert list(r) == ["success", "plaintext"]
    assert r["success"] is True
    assert r["plaintext"].hex() == c["derived"]["unprotected_payload_hex"]
    assert r["plaintext"][0] == 0x06  # the CRYPTO frame comes first
