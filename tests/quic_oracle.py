"""Test-only QUIC helpers built on independent code: `cryptography` seals
client Initial packets (RFC 9001 section 5, RFC 9369 section 3), aioquic makes
real clients' first datagrams and opens packets, and a small frame walk
reassembles CRYPTO data."""
import hashlib
import struct

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

V1 = 0x00000001
V2 = 0x6B3343CF
SALTS = {
    V1: bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"),
    V2: hashlib.sha256(b"QUICv2 salt").digest()[:20],
}
LABEL_PREFIX = {V1: b"quic ", V2: b"quicv2 "}
INITIAL_TYPE = {V1: 0, V2: 1}


def hmac_sha256(key, msg):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(msg)
    return h.finalize()


def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


def client_keys(dcid, version):
    """(key, iv, hp) of the client Initial; unknown versions use version 1's."""
    v = version if version in SALTS else V1
    secret = expand_label(hmac_sha256(SALTS[v], dcid), b"client in", 32)
    p = LABEL_PREFIX[v]
    return expand_label(secret, p + b"key", 16), expand_label(secret, p + b"iv", 12), expand_label(secret, p + b"hp", 16)


def varint(value, size=None):
    """RFC 9000 section 16 encoding, minimal unless a size is given."""
    if size is None:
        size = next(n for n in (1, 2, 4, 8) if value < 1 << (8 * n - 2))
    return (value | ({1: 0, 2: 1, 4: 2, 8: 3}[size] << (8 * size - 2))).to_bytes(size, "big")


def seal_initial(version, dcid, payload, *, scid=b"", token=b"", pn=0, pn_len=4, length_size=None,
                 type_bits=None, extra_length=0, fixed_bit=True, trailing=b""):
    """A protected client Initial followed by `trailing` bytes (the next
    packets of the datagram); returns (datagram, pn_offset).

    extra_length shifts the Length field away from the real size (for
    packets whose Length lies).
    """
    if type_bits is None:
        type_bits = INITIAL_TYPE.get(version, 0)
    key, iv, hp = client_keys(dcid, version)
    first = 0x80 | (0x40 if fixed_bit else 0) | (type_bits << 4) | (pn_len - 1)
    length = pn_len + len(payload) + 16 + extra_length
    head = (bytes([first]) + version.to_bytes(4, "big") + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid
            + varint(len(token)) + token + varint(length, length_size))
    pn_offset = len(head)
    header = head + (pn & ((1 << (8 * pn_len)) - 1)).to_bytes(pn_len, "big")
    nonce = iv[:8] + bytes(a ^ b for a, b in zip(iv[8:], (pn & 0xFFFFFFFF).to_bytes(4, "big")))
    sealed = AESGCM(key).encrypt(nonce, payload, header)
    sample = (sealed + trailing)[4 - pn_len:20 - pn_len]
    mask = Cipher(algorithms.AES(hp), modes.ECB()).encryptor().update(sample)
    out = bytearray(header + sealed + trailing)
    out[0] ^= mask[0] & 0x0F
    for i in range(pn_len):
        out[pn_offset + i] ^= mask[1 + i]
    return bytes(out), pn_offset


def crypto_frames(plaintext):
    """[(offset, data)] of the CRYPTO frames, walking PADDING, PING, ACK and
    CRYPTO frames until the first other type."""
    from aioquic.buffer import Buffer, BufferReadError

    buf = Buffer(data=plaintext)
    out = []
    try:
        while not buf.eof():
            ftype = buf.pull_uint_var()
            if ftype in (0x00, 0x01):
                continue
            if ftype in (0x02, 0x03):
                buf.pull_uint_var(), buf.pull_uint_var()
                count = buf.pull_uint_var()
                buf.pull_uint_var()
                for _ in range(2 * count + (3 if ftype == 0x03 else 0)):
                    buf.pull_uint_var()
                continue
            if ftype != 0x06:
                break
            offset = buf.pull_uint_var()
            out.append((offset, buf.pull_bytes(buf.pull_uint_var())))
    except BufferReadError:
        pass
    return out


def reassemble(fragments):
    """The contiguous stream from offset 0 (overlaps agree in QUIC)."""
    data = bytearray()
    for offset, chunk in sorted(fragments):
        if offset > len(data):
            break
        data[offset:offset + len(chunk)] = chunk
    return bytes(data)


def parse_client_hello(stream):
    """aioquic's ClientHello of a reassembled CRYPTO stream."""
    from aioquic.buffer import Buffer
    from aioquic.tls import pull_client_hello

    return pull_client_hello(Buffer(data=stream))


def aioquic_client_datagrams(version, server_name, cid_length):
    """The first datagrams of a real aioquic client (random connection IDs)."""
    from aioquic.quic.configuration import QuicConfiguration
    from aioquic.quic.connection import QuicConnection

    cfg = QuicConfiguration(is_client=True, server_name=server_name, supported_versions=[version],
                            connection_id_length=cid_length)
    conn = QuicConnection(configuration=cfg)
    conn.connect(("127.0.0.1", 443), now=0.0)
    return [d for d, _ in conn.datagrams_to_send(now=0.0)]


def aioquic_open_initial(datagram):
    """aioquic's own opening of the first packet with the client Initial keys:
    (plaintext, packet length), or None when it is not a client Initial."""
    from aioquic.buffer import Buffer, BufferReadError
    from aioquic.quic.crypto import CryptoError, CryptoPair
    from aioquic.quic.packet import QuicPacketType, pull_quic_header

    buf = Buffer(data=datagram)
    try:
        header = pull_quic_header(buf, host_cid_length=8)
    except (ValueError, BufferReadError):
        return None
    if header.packet_type != QuicPacketType.INITIAL or header.version not in (V1, V2):
        return None
    pair = CryptoPair()
    pair.setup_initial(header.destination_cid, is_client=False, version=header.version)
    end = header.packet_length
    try:
        _, payload, _ = pair.decrypt_packet(datagram[:end], buf.tell(), 0)
    except CryptoError:
        return None
    return payload, end


def udp_payloads(path):
    """UDP payloads of a pcap on a NULL or Ethernet link, decoded by dpkt
    (cut to what the capture holds)."""
    import dpkt

    out = []
    with open(path, "rb") as fh:
        reader = dpkt.pcap.Reader(fh)
        link = reader.datalink()
        for _, buf in reader:
            try:
                frame = dpkt.loopback.Loopback(buf) if link == dpkt.pcap.DLT_NULL else dpkt.ethernet.Ethernet(buf)
            except dpkt.UnpackError:
                continue
            udp = getattr(frame.data, "data", None)
            if isinstance(udp, dpkt.udp.UDP):
                out.append(bytes(udp.data))
    return out
