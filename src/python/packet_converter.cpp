/*
 * Turns a decoded packet record into an instance of the package's ParsedPacket class, with one
 * package object for each layer the record marks present and None for the rest.
 * native_packet_to_python takes the class objects and shared constants from the filled packet
 * class cache and hands them to a Builder. It converts each layer through a small function per
 * protocol, then builds the payload, extra layers and flow key, and finally calls ParsedPacket
 * with 38 positional arguments. convert_to_parsed_packet reads raw bytes, link type and lengths
 * from the record, while parse_to_dataclass walks a caller's bytes object with a NativeParser and
 * passes its own arguments through. Intermediate results are held as py::object, so a thrown
 * Python error releases what was built.
 */
#include "python/packet_converter.hpp"

#include <array>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/field_dict.hpp"
#include "engine/native_parser.hpp"
#include "python/bindings.hpp"
#include "python/packet_class_cache.hpp"

namespace py = pybind11;

namespace zelvorin::python {

namespace {

// The most positional arguments one package class takes (ParsedPacket).
constexpr std::size_t kMaxArgs = 38;

// Makes the Python values of one conversion. Every value is an owning
// py::object, so an exception anywhere releases what was made before it.
class Builder {
public:
    // Keeps a reference to the cache's slot array rather than a copy, so the cache must stay
    // filled while the Builder is used; each accessor takes its own reference from it.
    explicit Builder(const PacketClassCache& cache) : slots_(cache.slots) {}

    // Borrowing adds a reference, so the caller can release the returned object without emptying
    // the cache slot.
    py::object cached(PacketClassSlot s) const { return py::reinterpret_borrow<py::object>(slots_[s]); }
    py::object none() const { return cached(kNone); }
    py::object empty_bytes() const { return cached(kEmptyBytes); }
    py::object boolean(bool v) const { return cached(v ? kTrue : kFalse); }
    static py::object integer(std::int64_t v) { return py::int_(v); }
    // Records mark an absent value with a negative number.
    py::object int_or_none(std::int64_t v) const { return v < 0 ? none() : integer(v); }
    static py::object text(const std::string& s) { return text_to_str(s); }
    // An empty string becomes None; for example, a TLS record with no version text gives version
    // None rather than ''.
    py::object text_or_none(const std::string& s) const { return s.empty() ? none() : text(s); }

    // Every empty byte string reuses the cached empty bytes object instead of allocating a new
    // one, and data is not read when n is 0.
    py::object bytes(const char* data, std::size_t n) const {
        return n == 0 ? empty_bytes() : py::bytes(data, n);
    }
    py::object bytes(const std::string& s) const { return bytes(s.data(), s.size()); }
    // Reinterprets the byte vector as chars so it takes the same path, including the empty-value
    // shortcut.
    py::object bytes(const std::vector<std::uint8_t>& v) const {
        return bytes(reinterpret_cast<const char*>(v.data()), v.size());
    }

    template <typename T, typename Convert>
    static py::object list_of(const std::vector<T>& items, Convert convert) {
        // The list starts with n empty slots, and PyList_SET_ITEM steals the reference that
        // release() hands over, so the list owns each converted item at once; convert may be a
        // static function or a lambda returning py::object.
        py::list out(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), convert(items[i]).release().ptr());
        }
        return out;
    }
    static py::object int_list(const std::vector<std::int64_t>& items) { return list_of(items, integer); }
    static py::object text_list(const std::vector<std::string>& items) { return list_of(items, text); }
    py::object bytes_list(const std::vector<std::string>& items) const {
        return list_of(items, [this](const std::string& s) { return bytes(s); });
    }

    // Items are evaluated left to right (braced list), each owned until the
    // tuple takes it.
    static py::object tuple_of(std::initializer_list<py::object> items) {
        // PyTuple_SET_ITEM steals a reference, but the initializer list still owns each item, so
        // Py_NewRef gives the tuple its own; this lets one object appear in several tuples, as
        // flow_key does.
        py::tuple out(items.size());
        Py_ssize_t i = 0;
        for (const auto& item : items) PyTuple_SET_ITEM(out.ptr(), i++, Py_NewRef(item.ptr()));
        return out;
    }

    // Calls a cached class with positional arguments only.
    py::object make(PacketClassSlot cls, std::initializer_list<py::object> args) const {
        // argv holds borrowed pointers, which stay valid because the initializer list owns every
        // argument until the call returns; callers must pass at most kMaxArgs arguments, and
        // ParsedPacket's 38 fill argv exactly.
        std::array<PyObject*, kMaxArgs> argv{};
        std::size_t n = 0;
        for (const auto& a : args) argv[n++] = a.ptr();
        // There are no keyword names and no offset flag, so nargsf is the plain count; a null
        // result means the class raised and the Python error is pending.
        PyObject* result = PyObject_Vectorcall(slots_[cls], argv.data(), n, nullptr);
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }

    // PyObject_SetAttrString does not steal value, so the caller's reference stays valid; a
    // nonzero return leaves a pending Python error that is rethrown.
    static void set_attr(const py::object& obj, const char* name, const py::object& value) {
        if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
    }

private:
    // Indexed by PacketClassSlot: entries before kEmptyBytes are class objects, the rest are
    // constants.
    const std::array<PyObject*, PacketClassCache::kSlots>& slots_;
};

// Like most layer builders below, this passes the record fields in the class's positional order
// and ends with the cached empty bytes object; reordering the braced list would shift every later
// argument.
py::object ethernet(const Builder& b, const NativeEthernetInfo& e) {
    return b.make(kEthernetInfo, {b.text(e.src), b.text(e.dst), b.integer(e.type), b.empty_bytes()});
}

py::object ipv4(const Builder& b, const NativeIPInfo& ip) {
    return b.make(kIPInfo, {b.integer(ip.version), b.text(ip.src), b.text(ip.dst), b.integer(ip.proto),
                            b.integer(ip.ttl), b.integer(ip.len), b.integer(ip.id), b.integer(ip.flags),
                            b.integer(ip.offset), b.bytes(ip.options)});
}

py::object ipv6(const Builder& b, const NativeIP6Info& ip6) {
    return b.make(kIP6Info, {b.integer(ip6.version), b.text(ip6.src), b.text(ip6.dst), b.integer(ip6.next_header),
                             b.integer(ip6.hop_limit), b.integer(ip6.flow_label), b.integer(ip6.len),
                             b.bytes(ip6.ext_headers)});
}

py::object tcp(const Builder& b, const NativeTCPInfo& t) {
    return b.make(kTCPInfo, {b.integer(t.sport), b.integer(t.dport), b.integer(t.seq), b.integer(t.ack_num),
                             b.integer(t.flags), b.integer(t.win), b.integer(t.urgent), b.bytes(t.options),
                             b.empty_bytes()});
}

py::object udp(const Builder& b, const NativeUDPInfo& u) {
    return b.make(kUDPInfo, {b.integer(u.sport), b.integer(u.dport), b.integer(u.len), b.empty_bytes()});
}

// The second argument is always a new empty list, whatever the record holds.
py::object dns(const Builder& b, const NativeDNSInfo& d) {
    return b.make(kDNSInfo, {b.text_list(d.queries), py::list(), b.integer(d.response_code),
                             b.integer(d.question_count), b.integer(d.answer_count), b.integer(d.authority_count),
                             b.integer(d.additional_count), b.integer(d.flags), b.empty_bytes()});
}

// The record keeps one server name; the class takes a list of them.
py::object server_names(const Builder& b, const std::string& sni) {
    // An empty server name gives an empty list, not None; otherwise the result is a one-element
    // list, e.g. "a.test" gives ["a.test"].
    if (sni.empty()) return py::list();
    py::list out(1);
    PyList_SET_ITEM(out.ptr(), 0, b.text(sni).release().ptr());
    return out;
}

py::object tls(const Builder& b, const NativeTLSInfo& t) {
    // Optional scalars go through int_or_none, so a negative content_type or cipher_suite reaches
    // Python as None; the tenth argument is always None, and the dict and list near the end are
    // always new and empty.
    py::object obj = b.make(kTLSInfo, {b.text_or_none(t.version), b.int_or_none(t.content_type),
                                       b.int_or_none(t.handshake_type), server_names(b, t.sni), b.int_list(t.cipher_suites),
                                       b.int_or_none(t.cipher_suite), b.text_list(t.alpn),
                                       b.int_list(t.signature_algorithms), b.int_list(t.supported_groups),
                                       b.none(), b.bytes_list(t.certificates), py::dict(), py::list(),
                                       b.integer(t.record_length), b.empty_bytes()});
    // Set after construction and only when the record has handshake types; when it has none, the
    // object keeps whatever the class itself gives that attribute.
    if (!t.handshake_types.empty()) b.set_attr(obj, "_handshake_types", b.int_list(t.handshake_types));
    return obj;
}

py::object arp(const Builder& b, const NativeARPInfo& a) {
    return b.make(kARPInfo, {b.integer(a.hw_type), b.integer(a.proto_type), b.integer(a.opcode),
                             b.text(a.sender_mac), b.text(a.sender_ip), b.text(a.target_mac), b.text(a.target_ip),
                             b.empty_bytes()});
}

py::object icmp(const Builder& b, const NativeICMPInfo& i) {
    return b.make(kICMPInfo, {b.integer(i.type), b.integer(i.code), b.bytes(i.rest_data)});
}

py::object icmp6(const Builder& b, const NativeICMP6Info& i) {
    return b.make(kICMP6Info, {b.integer(i.type), b.integer(i.code), b.integer(i.checksum), b.bytes(i.rest_data)});
}

py::object vlan(const Builder& b, const NativeVLANInfo& v) {
    return b.make(kVLANInfo, {b.integer(v.vlan_id), b.integer(v.priority), b.integer(v.dei),
                              b.integer(v.ether_type), b.empty_bytes()});
}

py::object sll(const Builder& b, const NativeSLLInfo& s) {
    return b.make(kSLLInfo, {b.integer(s.packet_type), b.integer(s.arphrd_type), b.text(s.addr),
                             b.integer(s.protocol), b.empty_bytes()});
}

py::object sll2(const Builder& b, const NativeSLL2Info& s) {
    return b.make(kSLL2Info, {b.integer(s.protocol_type), b.integer(s.interface_index), b.integer(s.arphrd_type),
                              b.integer(s.packet_type), b.text(s.addr), b.empty_bytes()});
}

py::object gre(const Builder& b, const NativeGREInfo& g) {
    // The presence flags decide, not the value: a GRE header with has_key false gives key None
    // even if key holds a number.
    auto optional = [&b](bool present, std::int64_t v) { return present ? b.integer(v) : b.none(); };
    return b.make(kGREInfo, {b.integer(g.flags), b.integer(g.protocol_type), optional(g.has_checksum, g.checksum),
                             optional(g.has_key, g.key), optional(g.has_sequence, g.sequence), b.empty_bytes()});
}

py::object vxlan(const Builder& b, const NativeVXLANInfo& v) {
    return b.make(kVXLANInfo, {b.integer(v.flags), b.integer(v.vni), b.empty_bytes()});
}

py::object mpls(const Builder& b, const NativeMPLSInfo& m) {
    return b.make(kMPLSInfo, {b.integer(m.label), b.integer(m.tc), b.integer(m.ttl), b.integer(m.stack_depth),
                              b.boolean(m.bottom_of_stack), b.empty_bytes()});
}

py::object dhcp(const Builder& b, const NativeDHCPInfo& d) {
    return b.make(kDHCPInfo, {b.integer(d.op), b.integer(d.htype), b.integer(d.xid), b.text(d.ciaddr),
                              b.text(d.yiaddr), b.text(d.siaddr), b.text(d.giaddr), b.text(d.chaddr),
                              b.bytes(d.options_raw), b.empty_bytes()});
}

py::object dhcpv6(const Builder& b, const NativeDHCPv6Info& d) {
    return b.make(kDHCPv6Info, {b.integer(d.msg_type), b.integer(d.transaction_id), b.bytes(d.options_raw),
                                b.empty_bytes()});
}

py::object quic(const Builder& b, const NativeQUICInfo& q) {
    py::object obj = b.make(kQUICInfo, {b.boolean(q.is_long_header), b.integer(q.packet_type), b.integer(q.version),
                                        b.bytes(q.dcid), b.bytes(q.scid), b.integer(q.dcid_len),
                                        b.integer(q.scid_len), b.bytes(q.token), b.integer(q.token_len),
                                        b.boolean(q.spin_bit), b.text_or_none(q.sni), b.text_list(q.alpn),
                                        b.int_list(q.cipher_suites), b.text(q.version_str),
                                        b.text(q.packet_type_str), b.empty_bytes()});
    // Each fragment becomes an (offset, bytes) tuple, e.g. offset 0 with three bytes gives (0,
    // b'...'); the list is attached after construction and only when fragments exist.
    if (!q.crypto_fragments.empty()) {
        auto fragment = [&b](const CryptoFragment& f) { return b.tuple_of({py::int_(f.offset), b.bytes(f.data)}); };
        b.set_attr(obj, "crypto_fragments", b.list_of(q.crypto_fragments, fragment));
    }
    return obj;
}

// (canonical 6-tuple, src, dst, sport, dport, proto, vlan), or None without
// an IP layer. The IPv4 record wins when both are present (IPv6 in IPv4).
py::object flow_key(const Builder& b, const NativeParsedPacket& p) {
    // A packet with neither IPv4 nor IPv6 gets no key, even if it has TCP or UDP fields.
    if (!p.has_ip && !p.has_ip6) return b.none();
    const std::string& src = p.has_ip ? p.ip.src : p.ip6.src;
    const std::string& dst = p.has_ip ? p.ip.dst : p.ip6.dst;
    const std::int64_t proto = p.has_ip ? p.ip.proto : p.ip6.next_header;
    std::int64_t sport = 0;
    std::int64_t dport = 0;
    // TCP ports win over UDP; with neither, the ports stay 0, so an ICMP flow is keyed on
    // addresses, protocol and VLAN only.
    if (p.has_tcp) {
        sport = p.tcp.sport;
        dport = p.tcp.dport;
    } else if (p.has_udp) {
        sport = p.udp.sport;
        dport = p.udp.dport;
    }
    const std::int64_t vlan_id = p.has_vlan ? p.vlan.vlan_id : 0;

    // Address texts compare by unsigned bytes (char_traits<char>), then
    // ports; identical endpoints keep the source first.
    const int order = src.compare(dst);
    const bool source_first = order < 0 || (order == 0 && sport <= dport);

    // Each value is made once and shared by the canonical and outer tuples.
    py::object src_o = b.text(src);
    py::object dst_o = b.text(dst);
    py::object sport_o = b.integer(sport);
    py::object dport_o = b.integer(dport);
    py::object proto_o = b.integer(proto);
    py::object vlan_o = b.integer(vlan_id);
    py::object canonical = source_first ? b.tuple_of({src_o, sport_o, dst_o, dport_o, proto_o, vlan_o})
                                        : b.tuple_of({dst_o, dport_o, src_o, sport_o, proto_o, vlan_o});
    // Result shape: the canonical tuple followed by the six values in the packet's own direction.
    return b.tuple_of({canonical, src_o, dst_o, sport_o, dport_o, proto_o, vlan_o});
}

// Layers known only from their definitions, by protocol name in the map's
// (byte-wise) order; None when there are none.
py::object extra_layers(const Builder& b, const NativeParsedPacket& p) {
    // An empty map gives None, not an empty dict.
    if (p.extra_layers.empty()) return b.none();
    py::dict out;
    for (const auto& [name, fields] : p.extra_layers) {
        py::object key = b.text(name);
        py::object value = fields_to_dict(fields);
        // PyDict_SetItem takes its own references, so key and value are released normally at the
        // end of each iteration.
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return out;
}

// An absent layer gives None without calling convert, so its record fields are never read; Record
// is deduced from both the record and convert's parameter, so the two must match exactly.
template <typename Record>
py::object layer(const Builder& b, bool present, const Record& record,
                 py::object (*convert)(const Builder&, const Record&)) {
    return present ? convert(b, record) : b.none();
}

}  // namespace

py::object native_packet_to_python(const NativeParsedPacket& p, py::handle raw, std::int32_t link_type,
                                   std::int32_t caplen, std::int32_t wirelen, double timestamp) {
    // Fills the cache on first use; a failed fill throws here before anything else is built.
    const Builder b(filled_packet_class_cache());

    // Layer objects in a fixed order: a package constructor may observe it.
    py::object eth_o = layer(b, p.has_eth, p.eth, ethernet);
    py::object ip_o = layer(b, p.has_ip, p.ip, ipv4);
    py::object ip6_o = layer(b, p.has_ip6, p.ip6, ipv6);
    py::object tcp_o = layer(b, p.has_tcp, p.tcp, tcp);
    py::object udp_o = layer(b, p.has_udp, p.udp, udp);
    py::object dns_o = layer(b, p.has_dns, p.dns, dns);
    py::object tls_o = layer(b, p.has_tls, p.tls, tls);
    py::object arp_o = layer(b, p.has_arp, p.arp, arp);
    py::object icmp_o = layer(b, p.has_icmp, p.icmp, icmp);
    py::object icmp6_o = layer(b, p.has_icmp6, p.icmp6, icmp6);
    py::object vlan_o = layer(b, p.has_vlan, p.vlan, vlan);
    py::object sll_o = layer(b, p.has_sll, p.sll, sll);
    py::object sll2_o = layer(b, p.has_sll2, p.sll2, sll2);
    py::object gre_o = layer(b, p.has_gre, p.gre, gre);
    py::object vxlan_o = layer(b, p.has_vxlan, p.vxlan, vxlan);
    py::object mpls_o = layer(b, p.has_mpls, p.mpls, mpls);
    py::object dhcp_o = layer(b, p.has_dhcp, p.dhcp, dhcp);
    py::object dhcpv6_o = layer(b, p.has_dhcpv6, p.dhcpv6, dhcpv6);
    py::object quic_o = layer(b, p.has_quic, p.quic, quic);

    py::object payload = b.bytes(p.payload);
    py::object extra = extra_layers(b, p);
    py::object key = flow_key(b, p);
    // Any negative index maps to the cached -1 (e.g. -7 becomes -1), while a non-negative one
    // becomes a new int.
    py::object packet_index = p.packet_index < 0 ? b.cached(kMinusOne) : b.integer(p.packet_index);

    // The 38 arguments follow the ParsedPacket signature: positions 16 and 21 to 24 always get
    // None and position 20 always gets -1. Here icmp_o comes before tls_o, unlike the build order
    // above.
    return b.make(kParsedPacket,
                  {py::float_(timestamp), py::reinterpret_borrow<py::object>(raw), b.integer(link_type),
                   b.integer(caplen), b.integer(wirelen), b.integer(p.ip_len), b.integer(p.trans_len),
                   b.integer(p.app_len), eth_o, ip_o, ip6_o, tcp_o, udp_o, icmp_o, tls_o, b.none(), dns_o,
                   b.boolean(p.is_client_to_server), packet_index, b.cached(kMinusOne), b.none(), b.none(),
                   b.none(), b.none(), payload, key, extra, arp_o, icmp6_o, vlan_o, sll_o, sll2_o, gre_o, vxlan_o,
                   mpls_o, dhcp_o, dhcpv6_o, quic_o});
}

py::object convert_to_parsed_packet(const NativeParsedPacket* native_pkt) {
    // Rejects a null record before any member is read.
    required(native_pkt);
    // Python sees the record's lengths as the signed 32-bit value of their
    // low 32 bits.
    auto low32 = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
    // Copies raw_data into a new bytes object, so the returned packet does not depend on the
    // record's lifetime.
    py::bytes raw(native_pkt->raw_data.data(), native_pkt->raw_data.size());
    // low32 example: a caplen of 0x100000005 becomes 5, and 0xFFFFFFFF becomes -1.
    return native_packet_to_python(*native_pkt, raw, low32(native_pkt->link_layer_type), low32(native_pkt->caplen),
                                   low32(native_pkt->wirelen), native_pkt->timestamp);
}

py::object parse_to_dataclass(const NativeParser& parser, const py::bytes& buf, std::uint32_t link_type,
                              bool save_raw_bytes, double timestamp, std::int32_t caplen, std::int32_t wirelen,
                              std::int32_t app_layer_mode) {
    // The bytes object is immutable and held by the caller for the whole
    // call; the walk reads it in place and keeps nothing that points into it.
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(buf.ptr()));
    // PyBytes_AS_STRING and PyBytes_GET_SIZE do no type checks, so this relies on buf being a
    // bytes object, as its py::bytes type requires.
    const auto len = static_cast<std::size_t>(PyBytes_GET_SIZE(buf.ptr()));
    NativeParsedPacket packet = parser.parse_packet_struct(data, len, link_type, save_raw_bytes, app_layer_mode);
    // link_type is narrowed from unsigned to signed 32 bits, so values above 2147483647 wrap to
    // negative; save_raw_bytes reaches only the parser, and buf is passed as raw either way.
    return native_packet_to_python(packet, buf, static_cast<std::int32_t>(link_type), caplen, wirelen, timestamp);
}

}  // namespace zelvorin::python
