"""The flow grouping as a plain dpkt loop: read each record, decode its
headers with dpkt, and count packets and bytes per direction of each
bidirectional flow (addresses as bytes, ports, protocol, innermost VLAN tag;
the first packet's source is the "up" side). Nothing more: no sequence
tracking, no address texts.

    dpkt_flows.py capture-file

Prints flows, packets and seconds (reading, decoding and grouping; imports
excluded) as one JSON line.
"""
import json
import sys
import time

import dpkt

IP_TYPES = (dpkt.ip.IP, dpkt.ip6.IP6)
PORTED = (dpkt.tcp.TCP, dpkt.udp.UDP)


def link_decoder(link_type):
    if link_type == 1:
        return dpkt.ethernet.Ethernet
    if link_type == 113:
        return dpkt.sll.SLL
    if link_type in (12, 14, 101):
        return lambda buf: dpkt.ip.IP(buf) if buf[:1] < b"\x60" else dpkt.ip6.IP6(buf)
    raise SystemExit(f"link type {link_type} is not handled")


def group(reader, decode):
    flows = {}
    for _ts, buf in reader:
        try:
            link = decode(buf)
        except (dpkt.UnpackError, IndexError):
            continue
        ip = link if isinstance(link, IP_TYPES) else link.data
        if not isinstance(ip, IP_TYPES):
            continue
        l4 = ip.data
        sport, dport = (l4.sport, l4.dport) if isinstance(l4, PORTED) else (0, 0)
        tags = getattr(link, "vlan_tags", None)
        a, b = (ip.src, sport), (ip.dst, dport)
        key = (a, b, ip.p, tags[-1].id if tags else 0) if a <= b else (b, a, ip.p, tags[-1].id if tags else 0)
        flow = flows.get(key)
        if flow is None:
            flows[key] = flow = [a, 0, 0, 0, 0]
        if a == flow[0]:
            flow[1] += 1
            flow[2] += len(buf)
        else:
            flow[3] += 1
            flow[4] += len(buf)
    return flows


def main(path):
    t0 = time.perf_counter()
    with open(path, "rb") as fh:
        magic = fh.read(4)
        fh.seek(0)
        reader = dpkt.pcapng.Reader(fh) if magic == b"\x0a\x0d\x0d\x0a" else dpkt.pcap.Reader(fh)
        flows = group(reader, link_decoder(reader.datalink()))
    seconds = time.perf_counter() - t0
    packets = sum(f[1] + f[3] for f in flows.values())
    print(json.dumps({"flows": len(flows), "packets": packets, "seconds": seconds}))


if __name__ == "__main__":
    main(sys.argv[1])
