"""Independent decoders used only by the tests (scapy's raw capture readers, dpkt's headers)."""
import logging
import socket
import struct

import dpkt

logging.getLogger("scapy").setLevel(logging.ERROR)

from scapy.utils import RawPcapNgReader, RawPcapReader  # noqa: E402

_BIG = 1 << 24


def capture_records(path):
    """[(timestamp, caplen, wirelen, link_type)] read by scapy.

    Simple and obsolete packet blocks are dropped: our reader skips them.
    """
    path = str(path)
    with open(path, "rb") as fh:
        magic = fh.read(4)
    out = []
    if magic == b"\x0a\x0d\x0d\x0a":
        r = RawPcapNgReader(path)
        r.blocktypes.pop(2, None)
        r.blocktypes.pop(3, None)
        while True:
            try:
                data, md = r._read_packet(size=_BIG)
            except EOFError:
                break
            ts = ((md.tshigh << 32) | md.tslow) / md.tsresol
            out.append((ts, len(data), md.wirelen, md.linktype))
    else:
        r = RawPcapReader(path)
        scale = 1e-9 if r.nano else 1e-6
        while True:
            try:
                data, md = r._read_packet(size=_BIG)
            except EOFError:
                break
            out.append((md.sec + md.usec * scale, len(data), md.wirelen, r.linktype))
    r.close()
    return out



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
