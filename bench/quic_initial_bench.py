"""`quic_decrypt_initial` from Python against a plain Python script that does
the same work through the `cryptography` package (OpenSSL), in one run.

    .venv/bin/python bench/quic_initial_bench.py [rounds] [calls-per-round] [baseline-dir]

Rounds interleave the timings of the RFC 9001 appendix A client Initial
(1200 bytes): the module with the path it picks, the script, the module in a
child process started with ZELVORIN_PORTABLE_CRYPTO=1 (the portable code),
and, given a directory that holds another build of the module (for instance
`pip install --target DIR` of an older checkout), that build in a child
process. Each prints the median and the best round in calls per second, and
the ratio of the medians to the script.
"""
import hmac
import json
import os
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.hashes import SHA256
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

import _zelvorin_native as z

REPO = Path(__file__).resolve().parent.parent
SALT_V1 = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def vectors_dir():
    for cand in (REPO.parent / "shared" / "vectors", Path("/work/shared/vectors")):
        if (cand / "quic_v1_initial.json").is_file():
            return cand
    sys.exit("shared vectors not found")


def expand_label(secret, label, length):
    full = b"tls13 " + label
    return HKDFExpand(SHA256(), length, struct.pack(">HB", length, len(full)) + full + b"\0").derive(secret)


def read_varint(data, pos):
    n = 1 << (data[pos] >> 6)
    return int.from_bytes(data[pos:pos + n], "big") & ((1 << (8 * n - 2)) - 1), pos + n


def script_decrypt_initial(datagram):
    """Version 1 client Initial unprotection with `cryptography` doing the
    cryptography; the header checks of the module are kept."""
    failed = {"success": False, "plaintext": b""}
    if len(datagram) < 10 or not datagram[0] & 0x80 or (datagram[0] >> 4) & 3 != 0:
        return failed
    dcid_len = datagram[5]
    dcid = datagram[6:6 + dcid_len]
    pos = 7 + dcid_len + datagram[6 + dcid_len]
    token_len, pos = read_varint(datagram, pos)
    length, pn_offset = read_varint(datagram, pos + token_len)
    if length < 20 or pn_offset + length > len(datagram):
        return failed

    secret = expand_label(hmac.digest(SALT_V1, dcid, "sha256"), b"client in", 32)
    key, iv, hp = (expand_label(secret, b"quic " + name, n) for name, n in ((b"key", 16), (b"iv", 12), (b"hp", 16)))
    sample = datagram[pn_offset + 4:pn_offset + 20]
    mask = Cipher(algorithms.AES(hp), modes.ECB()).encryptor().update(sample)
    first = datagram[0] ^ (mask[0] & 0x0F)
    pn_len = (first & 3) + 1
    pn_bytes = bytes(b ^ m for b, m in zip(datagram[pn_offset:pn_offset + pn_len], mask[1:]))
    header = bytes([first]) + datagram[1:pn_offset] + pn_bytes
    nonce = iv[:8] + (int.from_bytes(iv[8:], "big") ^ int.from_bytes(pn_bytes, "big")).to_bytes(4, "big")
    try:
        plaintext = AESGCM(key).decrypt(nonce, datagram[pn_offset + pn_len:pn_offset + length], header)
    except InvalidTag:
        return failed
    return {"success": True, "plaintext": plaintext}


def rate(fn, packet, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn(packet)
    return calls / (time.perf_counter() - start)


def child(packet, calls):
    """Times one round per line read from stdin."""
    for _ in sys.stdin:
        print(rate(z.quic_decrypt_initial, packet, calls), flush=True)


def start_child(rounds, calls, env):
    return subprocess.Popen([sys.executable, __file__, str(rounds), str(calls), "--child"], text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env={**os.environ, **env})


def child_round(proc):
    proc.stdin.write("\n")
    proc.stdin.flush()
    return float(proc.stdout.readline())


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    case = json.loads((vectors_dir() / "quic_v1_initial.json").read_text())["client_initial"]
    packet = bytes.fromhex(case["protected_packet_hex"])
    if sys.argv[-1] == "--child":
        return child(packet, calls)

    want = case["derived"]["unprotected_payload_hex"]
    assert z.quic_decrypt_initial(packet)["plaintext"].hex() == want
    assert script_decrypt_initial(packet)["plaintext"].hex() == want

    children = {"module, portable path": start_child(rounds, calls, {"ZELVORIN_PORTABLE_CRYPTO": "1"})}
    if len(sys.argv) > 3:
        children["baseline build"] = start_child(rounds, calls, {"PYTHONPATH": sys.argv[3]})
    figures = {name: [] for name in ("module", "script", *children)}
    for _ in range(rounds):
        figures["module"].append(rate(z.quic_decrypt_initial, packet, calls))
        figures["script"].append(rate(script_decrypt_initial, packet, calls))
        for name, proc in children.items():
            figures[name].append(child_round(proc))
    for proc in children.values():
        proc.stdin.close()
        proc.wait()

    base = statistics.median(figures["script"])
    print(f"{len(packet)}-byte client Initial, {rounds} rounds of {calls} calls; load {os.getloadavg()[0]:.1f}")
    for name, values in figures.items():
        med = statistics.median(values)
        print(f"{name:24} median {med:9.0f}/s  best {max(values):9.0f}/s  {med / base:5.2f}x the script")


if __name__ == "__main__":
    main()
