"""An independent layer-by-layer decode of captured packets, built on dpkt.

`oracle_layers(buf, link_type)` returns {layer name: {field: value}} under the
names and field names of the shipped definitions, for the layers whose
fields the tests compare. A later layer of the same name replaces an earlier
one, as in the dict form. dpkt decodes every header; where dpkt has no
decoder (NFLOG, VXLAN) or routes differently, the few lines below do it, and
each such place says how it differs from dpkt.
"""
import socket
import struct

import dpkt

from oracles import _nflog_payload

_IPV4 = socket.AF_INET
_IPV6 = socket.AF_INET6

# UDP ports of the shipped "udp" definition; destination first.
UDP_APPS = {53: "dns", 5353: "dns", 5355: "dns", 67: "dhcp", 68: "dhcp", 546: "dhcpv6",
            547: "dhcpv6", 4789: "vxlan"}
HTTP_PORTS = (80, 8080)
HTTP_STARTS = (b"GET ", b"POST ", b"HEAD ", b"PUT ", b"DELETE ", b"OPTIONS ", b"PATCH ",
               b"CONNECT ", b"TRACE ", b"HTTP/1.")


def mac(b):
    return ":".join(f"{x:02x}" for x in b)


class Oracle:
    def __init__(self):
        self.layers = {}

    def put(self, name, **fields):
        self.layers[name] = fields

    # Link layers -----------------------------------------------------------

    def link(self, buf, link_type):
        if link_type == 1:
            self.ethernet(buf)
        elif link_type in (0, 108):
            if len(buf) < 4:
                return
            fam = struct.unpack_from("<I", buf)[0]
            if fam >= 256:
                fam = struct.unpack_from(">I", buf)[0]
            if fam in (2, 0x0800):
                self.ipv4(buf[4:])
            elif fam in (10, 24, 28, 30, 0x86DD):
                self.ipv6(buf[4:])
        elif link_type in (12, 14, 101):
            self.by_version(buf)
        elif link_type == 113 and len(buf) >= 16:
            sll = dpkt.sll.SLL(buf)
            self.ethertype(sll.ethtype, buf[16:])
        elif link_type == 276 and len(buf) >= 20:
            sll2 = dpkt.sll2.SLL2(buf)
            self.ethertype(sll2.ethtype, buf[20:])
        elif link_type == 228:
            self.ipv4(buf)
        elif link_type == 229:
            self.ipv6(buf)
        elif link_type == 239:
            _, payload = _nflog_payload(buf)
            self.by_version(payload)

    def by_version(self, buf):
        if buf[:1] and buf[0] >> 4 == 4:
            self.ipv4(buf)
        elif buf[:1] and buf[0] >> 4 == 6:
            self.ipv6(buf)

    def ethernet(self, buf):
        if len(buf) < 14:
            return
        eth = dpkt.ethernet.Ethernet(buf)
        self.put("ethernet", src=mac(eth.src), dst=mac(eth.dst))
        # dpkt reads the tags and the label stack itself; the payload is
        # taken again from the bytes after them so that the routing below
        # stays ours (dpkt also decodes LLC frames and Ethernet pseudowires).
        pos = 14
        for tag in getattr(eth, "vlan_tags", []):
            self.put("vlan", vlan_id=tag.id, priority=tag.pri)
            pos += 4
        ether_type = struct.unpack_from(">H", buf, pos - 2)[0]  # the innermost
        self.ethertype(ether_type, buf[pos:], eth)

    def ethertype(self, ether_type, buf, eth=None):
        if ether_type == 0x0800:
            self.ipv4(buf)
        elif ether_type == 0x86DD:
            self.ipv6(buf)
        elif ether_type == 0x0806 and len(buf) >= 28:
            arp = dpkt.arp.ARP(buf)
            self.put("arp", opcode=arp.op, sender_mac=mac(arp.sha), target_mac=mac(arp.tha),
                     sender_ip=socket.inet_ntop(_IPV4, arp.spa),
                     target_ip=socket.inet_ntop(_IPV4, arp.tpa))
        elif ether_type in (0x8847, 0x8848):
            labels = eth.mpls_labels if eth is not None else dpkt.ethernet.Ethernet(
                b"\0" * 12 + struct.pack(">H", ether_type) + buf).mpls_labels
            if not labels:
                return
            last = labels[-1]
            self.put("mpls", label=last.val, ttl=last.ttl, bottom_of_stack=last.s)
            rest = buf[4 * len(labels):]
            if last.s:
                self.by_version(rest)  # an Ethernet pseudowire is not decoded

    # Network layers --------------------------------------------------------

    def ipv4(self, buf):
        if len(buf) < 20 or buf[0] & 0x0F < 5:
            return
        ip = dpkt.ip.IP(buf)
        off = ip.offset // 8  # dpkt gives it in bytes
        self.put("ipv4", src=socket.inet_ntop(_IPV4, ip.src), dst=socket.inet_ntop(_IPV4, ip.dst),
                 protocol=ip.p, ttl=ip.ttl, identification=ip.id, total_length=ip.len,
                 fragment_offset=off, df=ip.df, mf=ip.mf)
        if off:
            return  # a later fragment carries no transport header
        hl = ip.hl * 4
        if hl > len(buf):
            return
        # dpkt leaves every fragment undecoded; a first fragment still has
        # the transport header, so the payload is taken from the bytes.
        self.ip_payload(ip.p, buf[hl:ip.len] if ip.len else buf[hl:])

    def ipv6(self, buf):
        if len(buf) < 40:
            return
        ip = dpkt.ip6.IP6(buf)
        self.put("ipv6", src=socket.inet_ntop(_IPV6, ip.src), dst=socket.inet_ntop(_IPV6, ip.dst),
                 next_header=ip.nxt, hop_limit=ip.hlim, flow_label=ip.flow,
                 payload_length=ip.plen)
        # dpkt walks the extension headers; ip.p is the protocol after them.
        ext_len = sum(len(h) for h in ip.all_extension_headers)
        self.ip_payload(ip.p, buf[40 + ext_len:40 + ip.plen])

    def ip_payload(self, proto, buf):
        if proto == 6 and len(buf) >= 20:
            self.tcp(buf)
        elif proto == 17 and len(buf) >= 8:
            self.udp(buf)
        elif proto == 1 and len(buf) >= 4:
            icmp = dpkt.icmp.ICMP(buf)
            self.put("icmp", type=icmp.type, code=icmp.code, checksum=icmp.sum)
        elif proto == 58 and len(buf) >= 4:
            icmp = dpkt.icmp6.ICMP6(buf)
            self.put("icmpv6", type=icmp.type, code=icmp.code, checksum=icmp.sum)
        elif proto == 47 and len(buf) >= 4:
            self.gre(buf)
        elif proto == 4:
            self.ipv4(buf)
        elif proto == 41:
            self.ipv6(buf)

    def gre(self, buf):
        gre = dpkt.gre.GRE(buf)
        flags = struct.unpack_from(">H", buf)[0]
        self.put("gre", flags=flags, protocol_type=gre.p)
        hl = 4 + 4 * sum(bool(flags & bit) for bit in (0x8000, 0x2000, 0x1000))
        if hl <= len(buf):
            self.ethertype(gre.p, buf[hl:]) if gre.p != 0x6558 else self.ethernet(buf[hl:])

    # Transport and application layers --------------------------------------

    def tcp(self, buf):
        tcp = dpkt.tcp.TCP(buf)
        self.put("tcp", src_port=tcp.sport, dst_port=tcp.dport, seq=tcp.seq, ack_num=tcp.ack,
                 flags=tcp.flags, window=tcp.win, urgent_pointer=tcp.urp)
        hl = tcp.off * 4
        payload = buf[hl:] if hl >= 20 else b""
        if not payload:
            return
        if tcp.dport in HTTP_PORTS or tcp.sport in HTTP_PORTS:
            self.put("http")
        elif len(payload) >= 5 and payload[0] in (20, 21, 22, 23) and payload[1] == 3 \
                and payload[2] <= 4:
            self.tls(payload)
        elif payload.startswith(HTTP_STARTS):
            self.put("http")

    def tls(self, payload):
        ctype, major, minor, length = struct.unpack_from(">BBBH", payload)
        self.put("tls_record", content_type=ctype, version_major=major, version_minor=minor,
                 record_length=length)
        try:
            record = dpkt.ssl.TLSRecord(payload)
        except dpkt.NeedData:
            return  # only whole records are decoded further here
        if record.type != 22 or len(record.data) < 4:
            return
        hs_type, hs_len = record.data[0], int.from_bytes(record.data[1:4], "big")
        self.put("tls_handshake", handshake_type=hs_type, length=hs_len)
        if hs_type != 1 or 4 + hs_len > len(record.data):
            return
        hello = dpkt.ssl.TLSClientHello(record.data[4:4 + hs_len])
        fields = {"cipher_suites": [c.code for c in hello.ciphersuites]}
        for ext_type, data in getattr(hello, "extensions", []):
            if ext_type == 0 and len(data) >= 5:
                n = struct.unpack_from(">H", data, 3)[0]
                fields["tls_ext_sni.server_name"] = data[5:5 + n].decode()
            elif ext_type == 16 and len(data) >= 2:
                names, pos = [], 2
                while pos < len(data):
                    n = data[pos]
                    names.append(data[pos + 1:pos + 1 + n].decode())
                    pos += 1 + n
                fields["tls_ext_alpn.protocols"] = names
        self.put("tls_client_hello", **fields)

    def udp(self, buf):
        udp = dpkt.udp.UDP(buf)
        self.put("udp", src_port=udp.sport, dst_port=udp.dport, length=udp.ulen)
        payload = buf[8:]  # the length field does not cap the payload
        app = UDP_APPS.get(udp.dport) or UDP_APPS.get(udp.sport)
        if not payload or app is None:
            return
        if app == "dns" and len(payload) >= 12:
            self.dns(payload)
        elif app == "dhcp" and len(payload) >= 236:
            dhcp = dpkt.dhcp.DHCP(payload)
            self.put("dhcp", op=dhcp.op, xid=dhcp.xid, chaddr=mac(dhcp.chaddr[:6]),
                     ciaddr=socket.inet_ntop(_IPV4, struct.pack(">I", dhcp.ciaddr)),
                     yiaddr=socket.inet_ntop(_IPV4, struct.pack(">I", dhcp.yiaddr)))
        elif app == "dhcpv6" and len(payload) >= 4:
            self.put("dhcpv6", msg_type=payload[0],
                     transaction_id=int.from_bytes(payload[1:4], "big"))
        elif app == "vxlan" and len(payload) >= 8:
            # No VXLAN decoder in dpkt: flags, reserved, 24-bit VNI, reserved.
            self.put("vxlan", flags=payload[0], vni=int.from_bytes(payload[4:7], "big"))
            self.ethernet(payload[8:])

    def dns(self, payload):
        # dpkt refuses a whole message for one bad record; the header and
        # the first question are what the definition decodes.
        msg = dpkt.dns.DNS()
        dpkt.Packet.unpack(msg, payload)
        fields = dict(id=msg.id, flags=msg.op, response_code=msg.op & 0x0F, question_count=msg.qd,
                      answer_count=msg.an, authority_count=msg.ns, additional_count=msg.ar)
        if msg.qd:
            try:
                name, off = dpkt.dns.unpack_name(payload, 12)
                fields["qname"] = name
                if off + 4 <= len(payload):
                    fields["qtype"], fields["qclass"] = struct.unpack_from(">HH", payload, off)
            except (dpkt.UnpackError, IndexError, struct.error):
                pass
        self.put("dns", **fields)


def oracle_layers(buf, link_type, oracle=Oracle):
    o = oracle()
    try:
        o.link(bytes(buf), link_type)
    except (dpkt.UnpackError, struct.error, IndexError, ValueError):
        pass  # the layers decoded before the fault stand
    return o.layers
