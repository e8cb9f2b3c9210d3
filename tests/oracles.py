"""Independent decoders used only by the tests (scapy's raw capture readers, dpkt's headers)."""
import logging
import socket
import struct

import dpkt

logging.getLogger("scapy").setLevel(logging.ERROR)

from scapy.utils import RawPcapNgReader, RawPcapReader  # noqa: E402

_BIG = 1 << 24


def _scapy_records(path):
    """(data, timestamp, wirelen, link_type) of every record, read by scapy.

    Simple and obsolete packet blocks are dropped: our reader skips them.
    """
    path = str(path)
    with open(path, "rb") as fh:
        magic = fh.read(4)
    if magic == b"\x0a\x0d\x0d\x0a":
        r = RawPcapNgReader(path)
        r.blocktypes.pop(2, None)
        r.blocktypes.pop(3, None)
    else:
        r = RawPcapReader(path)
    try:
        while True:
            try:
                data, md = r._read_packet(size=_BIG)
            except EOFError:
                break
            if isinstance(r, RawPcapNgReader):
                yield data, ((md.tshigh << 32) | md.tslow) / md.tsresol, md.wirelen, md.linktype
            else:
                scale = 1e-9 if r.nano else 1e-6
                yield data, md.sec + md.usec * scale, md.wirelen, r.linktype
    finally:
        r.close()


def capture_records(path):
    """[(timestamp, caplen, wirelen, link_type)] read by scapy."""
    return [(ts, len(data), wirelen, lt) for data, ts, wirelen, lt in _scapy_records(path)]



# --- the header fields that raw filtering reads, from dpkt ---------------------

_ETHERTYPES = {0x0800: "ipv4", 0x86DD: "ipv6", 0x0806: "arp"}
_VERSIONS = {4: "ipv4", 6: "ipv6"}


def _nflog_payload(buf):
    # TLVs from offset 4: little-endian length (header included) and type;
    # type 9 carries the packet; records are padded to 4 bytes.
    if len(buf) < 8:
        return None, b""
    pos = 4
    while pos + 4 <= len(buf):
        length, typ = struct.unpack_from("<HH", buf, pos)
        if length < 4:
            break
        if typ & 0x7FFF == 9:
            payload = buf[pos + 4:pos + length]
            return (_VERSIONS.get(payload[0] >> 4), payload) if payload else (None, b"")
        pos += (length + 3) & ~3
    return None, b""


def _network_layer(buf, link_type):
    """(kind, bytes): kind "ipv4", "ipv6", "arp" or None, as raw filtering
    finds it. Unlike dpkt, it skips only 802.1Q tags on Ethernet (no 802.1ad,
    no MPLS), takes only the BSD address families 2, 24, 28 and 30, and knows
    no link type beyond those below."""
    if link_type == 1:
        eth = dpkt.ethernet.Ethernet(buf)
        tags = getattr(eth, "vlan_tags", [])
        tpids = [eth.type] + [t.type for t in tags[:-1]]
        if getattr(eth, "mpls_labels", None) or any(t != 0x8100 for t in tpids[:len(tags)]):
            return None, b""
        inner = tags[-1].type if tags else eth.type
        return _ETHERTYPES.get(inner), buf[14 + 4 * len(tags):]
    if link_type == 113:
        return _ETHERTYPES.get(dpkt.sll.SLL(buf).ethtype), buf[16:]
    if link_type == 276:
        return _ETHERTYPES.get(dpkt.sll2.SLL2(buf).ethtype), buf[20:]
    if link_type in (0, 108) and len(buf) >= 4:
        family = struct.unpack_from("<I" if link_type == 0 else ">I", buf)[0]
        kind = "ipv4" if family == 2 else "ipv6" if family in (24, 28, 30) else None
        return kind, buf[4:]
    if link_type == 101 and buf:
        return _VERSIONS.get(buf[0] >> 4), buf
    if link_type == 228:
        return "ipv4", buf
    if link_type == 229:
        return "ipv6", buf
    if link_type == 239:
        return _nflog_payload(buf)
    return None, b""


def raw_fields(buf, link_type):
    """{"version", "protocol", "src", "dst", "ports", "arp"} of a captured
    packet, with raw filtering's reading: the IPv6 next header of the fixed
    header (no extension headers followed), and for TCP and UDP the four
    bytes after the IP header as ports, whatever the fragment offset."""
    out = {"version": 0, "protocol": None, "src": None, "dst": None, "ports": None, "arp": False}
    buf = bytes(buf)
    try:
        kind, net = _network_layer(buf, link_type)
    except dpkt.UnpackError:
        return out
    if kind == "arp":
        out["arp"] = True
        return out
    try:
        if kind == "ipv4":
            ip = dpkt.ip.IP(net)
            out.update(version=4, protocol=ip.p, src=socket.inet_ntop(socket.AF_INET, ip.src),
                       dst=socket.inet_ntop(socket.AF_INET, ip.dst))
            hl = max(ip.hl * 4, 20)
        elif kind == "ipv6":
            ip = dpkt.ip6.IP6(net)
            out.update(version=6, protocol=ip.nxt, src=socket.inet_ntop(socket.AF_INET6, ip.src),
                       dst=socket.inet_ntop(socket.AF_INET6, ip.dst))
            hl = 40
        else:
            return out
    except dpkt.UnpackError:
        return out
    if out["protocol"] in (6, 17):
        if isinstance(ip.data, (dpkt.tcp.TCP, dpkt.udp.UDP)) and hl + 4 <= len(net):
            out["ports"] = (ip.data.sport, ip.data.dport)
        elif len(net) >= hl + 4:  # transport header cut short, or a later fragment
            out["ports"] = struct.unpack_from(">HH", net, hl)
    return out


# --- bidirectional flows, grouped from dpkt's headers ---------------------------

def capture_frames(path):
    """[(data, wirelen, link_type)] of every record, read by scapy."""
    return [(data, wirelen, lt) for data, _ts, wirelen, lt in _scapy_records(path)]


def _flow_fields(buf, link_type):
    """(src, sport, dst, dport, protocol, vlan, l4) of a frame, or None
    without an IP layer. Transport ports come from dpkt's TCP or UDP header;
    ICMP and the rest have ports 0 and l4 None."""
    try:
        kind, net = _network_layer(buf, link_type)
        if kind == "ipv4":
            ip = dpkt.ip.IP(net)
            family, proto = socket.AF_INET, ip.p
        elif kind == "ipv6":
            ip = dpkt.ip6.IP6(net)
            family, proto = socket.AF_INET6, ip.p
        else:
            return None
    except (dpkt.UnpackError, struct.error):
        return None
    vlan = 0
    if link_type == 1:
        # Stacked tags: the innermost one names the flow's VLAN.
        tags = getattr(dpkt.ethernet.Ethernet(buf), "vlan_tags", [])
        vlan = tags[-1].id if tags else 0
    l4 = ip.data if isinstance(ip.data, (dpkt.tcp.TCP, dpkt.udp.UDP)) else None
    sport, dport = (l4.sport, l4.dport) if l4 is not None else (0, 0)
    return (socket.inet_ntop(family, ip.src), sport, socket.inet_ntop(family, ip.dst), dport,
            proto & 0xFF, vlan, l4)


def canonical_flow_key(src, sport, dst, dport, proto, vlan):
    a, b = (src.encode(), sport), (dst.encode(), dport)
    first, second = (b, a) if b < a else (a, b)
    return (first[0].decode(), first[1], second[0].decode(), second[1], proto, vlan)


def flow_counts(frames):
    """Flows of (data, wirelen, link_type) frames: {canonical key: {"first":
    (src, sport) of the flow's first packet, "up": [packets, bytes], "down":
    [packets, bytes], "retrans": n}}. "up" is the first packet's direction.
    A TCP segment counts as a retransmission when it ends at or before the
    end already seen in its direction (sequence arithmetic modulo 2^32), a
    one-byte keep-alive at the expected number minus one excepted."""
    flows = {}
    for data, wirelen, link_type in frames:
        fields = _flow_fields(bytes(data), link_type)
        if fields is None:
            continue
        src, sport, dst, dport, proto, vlan, l4 = fields
        tcp = l4 if isinstance(l4, dpkt.tcp.TCP) else None
        key = canonical_flow_key(src, sport, dst, dport, proto, vlan)
        flow = flows.setdefault(key, {"first": (src, sport), "up": [0, 0], "down": [0, 0],
                                      "retrans": 0, "next": {}})
        side = "up" if (src, sport) == flow["first"] else "down"
        if tcp is not None and _is_retransmission(flow["next"], side, tcp):
            flow["retrans"] += 1
        flow[side][0] += 1
        flow[side][1] += wirelen
    for flow in flows.values():
        del flow["next"]
    return flows


def _is_retransmission(next_seq, side, tcp):
    syn, fin = bool(tcp.flags & dpkt.tcp.TH_SYN), bool(tcp.flags & dpkt.tcp.TH_FIN)
    seglen = len(tcp.data) + syn + fin
    if seglen == 0:
        return False
    end = (tcp.seq + seglen) % 2**32
    if side not in next_seq:
        next_seq[side] = end
        return False
    expected = next_seq[side]
    if len(tcp.data) <= 1 and not (syn or fin) and tcp.seq == (expected - 1) % 2**32:
        return False
    diff = (end - expected) % 2**32
    if 0 < diff < 2**31:
        next_seq[side] = end
        return False
    return True


def quic_short_headers(frames):
    """{canonical key: [per UDP packet of the flow, in order: (spin bit, DCID
    length, DCID) of the 1-RTT record it should get, or None]}. A flow is
    QUIC from its first long header (first payload byte with bit 0x80; byte 5
    is the DCID length, and the latest nonzero one counts). A later payload
    of at least two bytes whose first byte is 0x40 to 0x7f and that is longer
    than the DCID length is a short header: the DCID follows the first byte."""
    dcid_len = {}
    out = {}
    for data, _wirelen, link_type in frames:
        fields = _flow_fields(bytes(data), link_type)
        if fields is None or not isinstance(fields[6], dpkt.udp.UDP):
            continue
        key = canonical_flow_key(*fields[:6])
        payload = bytes(fields[6].data)
        tag = None
        if len(payload) >= 6 and payload[0] & 0x80:
            dcid_len[key] = payload[5] or dcid_len.get(key, 0)
        elif (key in dcid_len and len(payload) >= 2 and 0x40 <= payload[0] <= 0x7F
              and dcid_len[key] < len(payload)):
            n = dcid_len[key]
            tag = ((payload[0] >> 5) & 1, n, payload[1:1 + n])
        out.setdefault(key, []).append(tag)
    return out
