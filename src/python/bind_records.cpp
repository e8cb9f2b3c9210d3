// Python surface of the layer records and of NativeParsedPacket.
//
// Plain members go through pybind11's own conversions (def_readwrite). The
// properties below exist where Python sees a different form: byte strings as
// `bytes`, the certificate and CRYPTO fragment lists, and the packet's
// optional records, which are views into the packet or None.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/packet.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace zelvorin::python {

namespace {

py::bytes to_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

// A byte-string member read and written as `bytes` only: str and bytearray
// are refused, so text can never slip into a binary member by accident.
// Getters of def_property default to reference_internal, as every getter here.
template <typename Owner>
void def_bytes(py::class_<Owner>& cls, const char* name, std::string Owner::*member) {
    cls.def_property(
        name, [member](const Owner& o) { return to_bytes(o.*member); },
        [member](Owner& o, const py::bytes& value) {
            (o.*member).assign(static_cast<std::string_view>(value));
        });
}

// ICMP and ICMPv6 records share one shape. `rest_data` reads as bytes but its
// setter takes text (str, bytes or bytearray), so a value read back and
// written again stores the same bytes.
template <typename Icmp>
void bind_icmp(py::module_& m, const char* name) {
    py::class_<Icmp>(m, name)
        .def(py::init<>())
        .def_readwrite("type", &Icmp::type)
        .def_readwrite("code", &Icmp::code)
        .def_readwrite("checksum", &Icmp::checksum)
        .def_property(
            "rest_data", [](const Icmp& o) { return to_bytes(o.rest_data); },
            [](Icmp& o, const std::string& value) { o.rest_data = value; });
}

// An embedded record paired with its presence flag. Reading returns None, or
// a view that refers into the packet and keeps the packet object alive
// (pybind11 hands out the same view object again while it lives). Writing
// None clears the flag and keeps the contents; writing a record copies it.
template <typename Record>
void def_optional_record(py::class_<NativeParsedPacket>& cls, const char* name,
                         Record NativeParsedPacket::*record, bool NativeParsedPacket::*present) {
    cls.def_property(
        name,
        [record, present](const py::object& self) -> py::object {
            auto& pkt = self.cast<NativeParsedPacket&>();
            if (!(pkt.*present)) return py::none();
            return py::cast(&(pkt.*record), py::return_value_policy::reference_internal, self);
        },
        [record, present](const py::object& self, const py::object& value) {
            auto& pkt = self.cast<NativeParsedPacket&>();
            if (value.is_none()) {
                pkt.*present = false;
                return;
            }
            // Converted before anything changes: a refused value (cast error,
            // RuntimeError) leaves record and flag as they were.
            const auto& src = value.cast<const Record&>();
            pkt.*record = src;
            pkt.*present = true;
        });
}

// Items convert one by one after the member was emptied; a failing item
// leaves the ones converted before it.
void set_certificates(NativeTLSInfo& tls, const py::list& certs) {
    tls.certificates.clear();
    for (py::handle item : certs) tls.certificates.push_back(item.cast<std::string>());
}

py::list get_certificates(const NativeTLSInfo& tls) {
    py::list out(tls.certificates.size());
    for (std::size_t i = 0; i < tls.certificates.size(); ++i) out[i] = to_bytes(tls.certificates[i]);
    return out;
}

py::list get_crypto_fragments(const NativeQUICInfo& quic) {
    py::list out(quic.crypto_fragments.size());
    for (std::size_t i = 0; i < quic.crypto_fragments.size(); ++i) {
        const auto& f = quic.crypto_fragments[i];
        out[i] = py::make_tuple(f.offset, to_bytes(f.data));
    }
    return out;
}

// Each item is an (offset, bytes) pair: a tuple, or any iterable made into
// one. Extra elements are ignored; a failing item leaves the fragments
// appended before it.
void set_crypto_fragments(NativeQUICInfo& quic, const py::list& frags) {
    quic.crypto_fragments.clear();
    for (py::handle item : frags) {
        py::tuple pair = py::reinterpret_borrow<py::object>(item);  // tuple() of a non-tuple
        auto offset = py::object(pair[0]).cast<std::uint64_t>();
        py::bytes data = py::object(pair[1]);  // TypeError unless bytes
        quic.crypto_fragments.push_back({offset, std::string(static_cast<std::string_view>(data))});
    }
}

void bind_layer_records(py::module_& m) {
    py::class_<NativeEthernetInfo>(m, "NativeEthernetInfo")
        .def(py::init<>())
        .def_readwrite("src", &NativeEthernetInfo::src)
        .def_readwrite("dst", &NativeEthernetInfo::dst)
        .def_readwrite("type", &NativeEthernetInfo::type);

    // `options` stays native-only.
    py::class_<NativeIPInfo>(m, "NativeIPInfo")
        .def(py::init<>())
        .def_readwrite("version", &NativeIPInfo::version)
        .def_readwrite("src", &NativeIPInfo::src)
        .def_readwrite("dst", &NativeIPInfo::dst)
        .def_readwrite("proto", &NativeIPInfo::proto)
        .def_readwrite("ttl", &NativeIPInfo::ttl)
        .def_readwrite("len", &NativeIPInfo::len)
        .def_readwrite("id", &NativeIPInfo::id)
        .def_readwrite("flags", &NativeIPInfo::flags)
        .def_readwrite("offset", &NativeIPInfo::offset)
        .def_property_readonly("is_fragment", &NativeIPInfo::is_fragment)
        .def_property_readonly("is_fragmented", &NativeIPInfo::is_fragmented)
        .def_property_readonly("more_fragments", &NativeIPInfo::more_fragments);

    // `ext_headers` stays native-only.
    py::class_<NativeIP6Info>(m, "NativeIP6Info")
        .def(py::init<>())
        .def_readwrite("version", &NativeIP6Info::version)
        .def_readwrite("src", &NativeIP6Info::src)
        .def_readwrite("dst", &NativeIP6Info::dst)
        .def_readwrite("next_header", &NativeIP6Info::next_header)
        .def_readwrite("hop_limit", &NativeIP6Info::hop_limit)
        .def_readwrite("flow_label", &NativeIP6Info::flow_label)
        .def_readwrite("len", &NativeIP6Info::len);

    py::class_<NativeTCPInfo> tcp(m, "NativeTCPInfo");
    tcp.def(py::init<>())
        .def_readwrite("sport", &NativeTCPInfo::sport)
        .def_readwrite("dport", &NativeTCPInfo::dport)
        .def_readwrite("seq", &NativeTCPInfo::seq)
        .def_readwrite("ack_num", &NativeTCPInfo::ack_num)
        .def_readwrite("flags", &NativeTCPInfo::flags)
        .def_readwrite("win", &NativeTCPInfo::win)
        .def_readwrite("urgent", &NativeTCPInfo::urgent);
    def_bytes(tcp, "options", &NativeTCPInfo::options);
    tcp.def_property_readonly("syn", &NativeTCPInfo::syn)
        .def_property_readonly("fin", &NativeTCPInfo::fin)
        .def_property_readonly("rst", &NativeTCPInfo::rst)
        .def_property_readonly("psh", &NativeTCPInfo::psh)
        .def_property_readonly("ack", &NativeTCPInfo::ack)
        .def_property_readonly("urg", &NativeTCPInfo::urg)
        .def_property_readonly("ece", &NativeTCPInfo::ece)
        .def_property_readonly("cwr", &NativeTCPInfo::cwr)
        .def_property_readonly("is_handshake", &NativeTCPInfo::is_handshake)
        .def_property_readonly("is_handshake_ack", &NativeTCPInfo::is_handshake_ack);

    py::class_<NativeUDPInfo>(m, "NativeUDPInfo")
        .def(py::init<>())
        .def_readwrite("sport", &NativeUDPInfo::sport)
        .def_readwrite("dport", &NativeUDPInfo::dport)
        .def_readwrite("len", &NativeUDPInfo::len);

    py::class_<NativeTLSInfo>(m, "NativeTLSInfo")
        .def(py::init<>())
        .def_readwrite("version", &NativeTLSInfo::version)
        .def_readwrite("content_type", &NativeTLSInfo::content_type)
        .def_readwrite("handshake_type", &NativeTLSInfo::handshake_type)
        .def_readwrite("sni", &NativeTLSInfo::sni)
        .def_readwrite("cipher_suites", &NativeTLSInfo::cipher_suites)
        .def_readwrite("cipher_suite", &NativeTLSInfo::cipher_suite)
        .def_readwrite("record_length", &NativeTLSInfo::record_length)
        .def_readwrite("alpn", &NativeTLSInfo::alpn)
        .def_readwrite("signature_algorithms", &NativeTLSInfo::signature_algorithms)
        .def_readwrite("supported_groups", &NativeTLSInfo::supported_groups)
        .def_readwrite("handshake_types", &NativeTLSInfo::handshake_types)
        .def_property("certificates", &get_certificates, &set_certificates);

    py::class_<NativeDNSInfo>(m, "NativeDNSInfo")
        .def(py::init<>())
        .def_readwrite("queries", &NativeDNSInfo::queries)
        .def_readwrite("response_code", &NativeDNSInfo::response_code)
        .def_readwrite("question_count", &NativeDNSInfo::question_count)
        .def_readwrite("answer_count", &NativeDNSInfo::answer_count)
        .def_readwrite("authority_count", &NativeDNSInfo::authority_count)
        .def_readwrite("additional_count", &NativeDNSInfo::additional_count)
        .def_readwrite("flags", &NativeDNSInfo::flags)
        .def_property_readonly("is_query", &NativeDNSInfo::is_query)
        .def_property_readonly("is_response", &NativeDNSInfo::is_response);

    py::class_<NativeARPInfo>(m, "NativeARPInfo")
        .def(py::init<>())
        .def_readwrite("hw_type", &NativeARPInfo::hw_type)
        .def_readwrite("proto_type", &NativeARPInfo::proto_type)
        .def_readwrite("opcode", &NativeARPInfo::opcode)
        .def_readwrite("sender_mac", &NativeARPInfo::sender_mac)
        .def_readwrite("sender_ip", &NativeARPInfo::sender_ip)
        .def_readwrite("target_mac", &NativeARPInfo::target_mac)
        .def_readwrite("target_ip", &NativeARPInfo::target_ip);

    bind_icmp<NativeICMPInfo>(m, "NativeICMPInfo");
    bind_icmp<NativeICMP6Info>(m, "NativeICMP6Info");

    py::class_<NativeGREInfo>(m, "NativeGREInfo")
        .def(py::init<>())
        .def_readwrite("flags", &NativeGREInfo::flags)
        .def_readwrite("protocol_type", &NativeGREInfo::protocol_type)
        .def_readwrite("checksum", &NativeGREInfo::checksum)
        .def_readwrite("key", &NativeGREInfo::key)
        .def_readwrite("sequence", &NativeGREInfo::sequence)
        .def_readwrite("has_checksum", &NativeGREInfo::has_checksum)
        .def_readwrite("has_key", &NativeGREInfo::has_key)
        .def_readwrite("has_sequence", &NativeGREInfo::has_sequence);

    py::class_<NativeVXLANInfo>(m, "NativeVXLANInfo")
        .def(py::init<>())
        .def_readwrite("flags", &NativeVXLANInfo::flags)
        .def_readwrite("vni", &NativeVXLANInfo::vni);

    py::class_<NativeMPLSInfo>(m, "NativeMPLSInfo")
        .def(py::init<>())
        .def_readwrite("label", &NativeMPLSInfo::label)
        .def_readwrite("tc", &NativeMPLSInfo::tc)
        .def_readwrite("ttl", &NativeMPLSInfo::ttl)
        .def_readwrite("stack_depth", &NativeMPLSInfo::stack_depth)
        .def_readwrite("bottom_of_stack", &NativeMPLSInfo::bottom_of_stack);

    py::class_<NativeDHCPInfo>(m, "NativeDHCPInfo")
        .def(py::init<>())
        .def_readwrite("op", &NativeDHCPInfo::op)
        .def_readwrite("htype", &NativeDHCPInfo::htype)
        .def_readwrite("xid", &NativeDHCPInfo::xid)
        .def_readwrite("ciaddr", &NativeDHCPInfo::ciaddr)
        .def_readwrite("yiaddr", &NativeDHCPInfo::yiaddr)
        .def_readwrite("siaddr", &NativeDHCPInfo::siaddr)
        .def_readwrite("giaddr", &NativeDHCPInfo::giaddr)
        .def_readwrite("chaddr", &NativeDHCPInfo::chaddr)
        .def_readwrite("options_raw", &NativeDHCPInfo::options_raw);

    py::class_<NativeDHCPv6Info>(m, "NativeDHCPv6Info")
        .def(py::init<>())
        .def_readwrite("msg_type", &NativeDHCPv6Info::msg_type)
        .def_readwrite("transaction_id", &NativeDHCPv6Info::transaction_id)
        .def_readwrite("options_raw", &NativeDHCPv6Info::options_raw);

    // The *_len members are independent of the byte strings they describe.
    py::class_<NativeQUICInfo> quic(m, "NativeQUICInfo");
    quic.def(py::init<>())
        .def_readwrite("is_long_header", &NativeQUICInfo::is_long_header)
        .def_readwrite("packet_type", &NativeQUICInfo::packet_type)
        .def_readwrite("version", &NativeQUICInfo::version);
    def_bytes(quic, "dcid", &NativeQUICInfo::dcid);
    def_bytes(quic, "scid", &NativeQUICInfo::scid);
    quic.def_readwrite("dcid_len", &NativeQUICInfo::dcid_len)
        .def_readwrite("scid_len", &NativeQUICInfo::scid_len);
    def_bytes(quic, "token", &NativeQUICInfo::token);
    quic.def_readwrite("token_len", &NativeQUICInfo::token_len)
        .def_readwrite("spin_bit", &NativeQUICInfo::spin_bit)
        .def_readwrite("sni", &NativeQUICInfo::sni)
        .def_readwrite("alpn", &NativeQUICInfo::alpn)
        .def_readwrite("cipher_suites", &NativeQUICInfo::cipher_suites)
        .def_readwrite("version_str", &NativeQUICInfo::version_str)
        .def_readwrite("packet_type_str", &NativeQUICInfo::packet_type_str)
        .def_property("crypto_fragments", &get_crypto_fragments, &set_crypto_fragments);
}

// Only eleven of the embedded records are reachable here; the others, the
// definition-only field maps and the raw frame copy go through the converter.
void bind_parsed_packet(py::module_& m) {
    using P = NativeParsedPacket;
    py::class_<P> pkt(m, "NativeParsedPacket");
    pkt.def(py::init<>()).def_readwrite("timestamp", &P::timestamp);
    def_bytes(pkt, "raw_data", &P::raw_data);
    pkt.def_readwrite("link_layer_type", &P::link_layer_type)
        .def_readwrite("caplen", &P::caplen)
        .def_readwrite("wirelen", &P::wirelen)
        .def_readwrite("ip_len", &P::ip_len)
        .def_readwrite("trans_len", &P::trans_len)
        .def_readwrite("app_len", &P::app_len);
    def_optional_record(pkt, "eth", &P::eth, &P::has_eth);
    def_optional_record(pkt, "ip", &P::ip, &P::has_ip);
    def_optional_record(pkt, "ip6", &P::ip6, &P::has_ip6);
    def_optional_record(pkt, "tcp", &P::tcp, &P::has_tcp);
    def_optional_record(pkt, "udp", &P::udp, &P::has_udp);
    def_optional_record(pkt, "tls", &P::tls, &P::has_tls);
    def_optional_record(pkt, "dns", &P::dns, &P::has_dns);
    def_optional_record(pkt, "arp", &P::arp, &P::has_arp);
    def_optional_record(pkt, "icmp", &P::icmp, &P::has_icmp);
    def_optional_record(pkt, "icmp6", &P::icmp6, &P::has_icmp6);
    def_optional_record(pkt, "quic", &P::quic, &P::has_quic);
    pkt.def_readwrite("is_client_to_server", &P::is_client_to_server)
        .def_readwrite("packet_index", &P::packet_index)
        .def_readwrite("flow_index", &P::flow_index);
    // Two names for the TCP payload: the underscored one can be written.
    def_bytes(pkt, "_raw_tcp_payload", &P::payload);
    pkt.def_property_readonly("payload", [](const P& p) { return to_bytes(p.payload); })
        .def_property_readonly("has_payload", [](const P& p) { return !p.payload.empty(); })
        .def_readwrite("tls_bytes_consumed", &P::tls_bytes_consumed);
}

}  // namespace

void bind_records(py::module_& m) {
    bind_layer_records(m);
    bind_parsed_packet(m);
}

}  // namespace zelvorin::python
