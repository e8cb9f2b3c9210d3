"""Real QUIC captures: every UDP payload opens exactly as aioquic opens it,
the CRYPTO fragments of the client Initials hold the ClientHello, and the
packet walk into a record with the shipped definitions fills the QUIC record
as aioquic reads the header."""
import re

import dpkt
import pytest

import _zelvorin_native as z
import zelvorin
from aioquic.buffer import Buffer, BufferReadError
from aioquic.quic.packet import QuicPacketType, pull_quic_header
from conftest import shared_captures
from quic_oracle import V1, V2, aioquic_open_initial, crypto_frames, parse_client_hello, reassemble, udp_payloads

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


TYPE_NAMES = {QuicPacketType.INITIAL: "Initial", QuicPacketType.ZERO_RTT: "0-RTT",
              QuicPacketType.HANDSHAKE: "Handshake", QuicPacketType.RETRY: "Retry"}


def frames_and_udp_payloads(path):
    """(frame, link type, UDP payload or None, the payload padded with zeros
    to the UDP length) of every packet, the payload decoded by dpkt. aioquic
    reads a header only when the packet's Length fits the bytes, so a packet
    that the capture cut is read from the padded copy."""
    for _, frame, _, _, link_type in z.NativePcapReader(str(path)):
        try:
            outer = dpkt.loopback.Loopback(frame) if link_type == 0 else dpkt.ethernet.Ethernet(frame)
        except dpkt.UnpackError:
            yield frame, link_type, None, None
            continue
        udp = getattr(outer.data, "data", None)
        if not isinstance(udp, dpkt.udp.UDP):
            yield frame, link_type, None, None
            continue
        payload = bytes(udp.data)
        yield frame, link_type, payload, payload.ljust(udp.ulen - 8, b"\0")


@pytest.mark.parametrize("name, path, row", QUIC, ids=[c[0] for c in QUIC])
def test_record_walk_fills_the_quic_record(name, path, row):
    parser = z.NativeParser(zelvorin.PROTOCOLS_DIR)
    long_headers, fragments = 0, []
    for index, (frame, link_type, payload, padded) in enumerate(frames_and_udp_payloads(path)):
        quic = parser.parse_packet_struct(frame, link_type).quic
        try:
            header = pull_quic_header(Buffer(data=padded or b""), host_cid_length=8)
        except (ValueError, BufferReadError):
            header = None
        if header is None or not payload[0] & 0x80 or header.version not in (V1, V2):
            assert quic is None, index  # short headers and other versions leave no record
            continue
        long_headers += 1
        assert quic is not None, index
        assert (quic.version, quic.version_str) == (header.version, "QUICv1" if header.version == V1 else "QUICv2")
        assert quic.packet_type_str == TYPE_NAMES[header.packet_type], index
        assert quic.packet_type == (payload[0] >> 4) & 3
        assert (quic.dcid, quic.scid) == (header.destination_cid, header.source_cid), index
        assert (quic.dcid_len, quic.scid_len) == (len(header.destination_cid), len(header.source_cid))
        if header.packet_type == QuicPacketType.INITIAL:
            assert (quic.token, quic.token_len) == (header.token, len(header.token)), index
        opened = aioquic_open_initial(payload)
        assert quic.crypto_fragments == (crypto_frames(opened[0]) if opened else []), index
        fragments += quic.crypto_fragments
    assert long_headers > 0
    if "truncated" in row["notes"]:
        assert not fragments
        return
    stream = reassemble(fragments)
    assert stream[:1] == b"\x01"  # a ClientHello at offset 0
    assert parse_client_hello(stream).server_name
