"""Packet records built field by field, as a Python caller makes them for
flows: IPv4 or IPv6, TCP, UDP or neither."""
import _zelvorin_native as zn

A, B = ("10.0.0.2", 80), ("10.0.0.10", 5000)


def packet(src=A, dst=B, l4="tcp", ts=0.0, wirelen=60, flags=0x10, win=1000, payload=b"",
           ipv6=False):
    pkt = zn.NativeParsedPacket()
    pkt.timestamp = ts
    pkt.wirelen = pkt.caplen = wirelen
    pkt.ip_len = wirelen - 14
    pkt.app_len = len(payload)
    ip = zn.NativeIP6Info() if ipv6 else zn.NativeIPInfo()
    ip.src, ip.dst = src[0], dst[0]
    proto = {"tcp": 6, "udp": 17, None: 1}[l4]
    if ipv6:
        ip.next_header = proto
        pkt.ip6 = ip
    else:
        ip.proto = proto
        pkt.ip = ip
    if l4 == "tcp":
        tcp = zn.NativeTCPInfo()
        tcp.sport, tcp.dport, tcp.flags, tcp.win = src[1], dst[1], flags, win
        pkt.tcp = tcp
        pkt.trans_len = 20 + len(payload)
        pkt._raw_tcp_payload = payload
    elif l4 == "udp":
        udp = zn.NativeUDPInfo()
        udp.sport, udp.dport = src[1], dst[1]
        pkt.udp = udp
        pkt.trans_len = 8 + len(payload)
    return pkt
