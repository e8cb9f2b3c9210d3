"""Real QUIC captures: every UDP payload opens exactly as aioquic opens it,
and the CRYPTO fragments of the client Initials hold the ClientHello."""
import re

import pytest

import _zelvorin_native as z
from conftest import shared_captures
from quic_oracle import aioquic_open_initial, crypto_frames, parse_client_hello, reassemble, udp_payloads

QUIC = [c for c in shared_captures() if "quic" in c[2]["protocols"].split(",")]


@pytest.mark.parametrize("name, path, row", QUIC, ids=[c[0] for c in QUIC])
def test_capture_initials(name, path, row):
    payloads = udp_payloads(path)
    assert payloads
    fragments = []
    for i, datagram in enumerate(payloads):
        ours = z.quic_decrypt_initial(datagram)
        theirs = aioquic_open_initial(datagram)
        assert ours["success"] is (theirs is not None), i
        assert ours["plaintext"] == (theirs[0] if theirs else b""), i
        fragments += crypto_frames(ours["plaintext"])
    if "truncated" in row["notes"]:
        assert not fragments  # cut packets never authenticate
        return
    stream = reassemble(fragments)
    assert stream[:1] == b"\x01"  # ClientHello at offset 0
    hello = parse_client_hello(stream)
    named = re.search(r"SNI ([\w.-]+)", row["covers"])
    assert hello.server_name and (named is None or hello.server_name == named.group(1))
