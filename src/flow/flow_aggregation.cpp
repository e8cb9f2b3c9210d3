#include "flow/flow_aggregation.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "engine/byte_reader.hpp"
#include "engine/native_parser.hpp"
#include "engine/tls_records.hpp"

namespace {

// The largest protected TLS record (RFC 8446 section 5.2: 2^14 + 256).
constexpr std::uint16_t kMaxTlsRecord = 16640;
// The rebuilt QUIC handshake stream is cut here.
constexpr std::uint64_t kMaxClientHello = 65536;

// Fills what the aggregate does not have yet from one record: texts and
// lists when empty, numbers while still negative. record_length, the
// handshake types and the certificates are left to the caller.
void fill_missing_tls(NativeTLSInfo& acc, const NativeTLSInfo& r) {
    auto text = [](std::string& a, const std::string& b) {
        if (a.empty() && !b.empty()) a = b;
    };
    auto number = [](std::int64_t& a, std::int64_t b) {
        if (a < 0 && b >= 0) a = b;
    };
    auto list = [](auto& a, const auto& b) {
        if (a.empty() && !b.empty()) a = b;
    };
    text(acc.version, r.version);
    text(acc.sni, r.sni);
    number(acc.content_type, r.content_type);
    number(acc.handshake_type, r.handshake_type);
    number(acc.cipher_suite, r.cipher_suite);
    list(acc.cipher_suites, r.cipher_suites);
    list(acc.alpn, r.alpn);
    list(acc.signature_algorithms, r.signature_algorithms);
    list(acc.supported_groups, r.supported_groups);
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

void merge_packet_tls(AggregatedFlowInfo& agg, const NativeTLSInfo& tls) {
    if (!agg.has_tls) {
        agg.tls = tls;
        agg.has_tls = true;
        return;
    }
    fill_missing_tls(agg.tls, tls);
    append(agg.tls.handshake_types, tls.handshake_types);
    append(agg.tls.certificates, tls.certificates);
}

void merge_packet_dns(AggregatedFlowInfo& agg, const NativeDNSInfo& dns) {
    if (!agg.has_dns) {
        agg.dns = dns;
        agg.has_dns = true;
        return;
    }
    NativeDNSInfo& a = agg.dns;
    for (const std::string& q : dns.queries)
        if (std::find(a.queries.begin(), a.queries.end(), q) == a.queries.end()) a.queries.push_back(q);
    auto fill = [](std::int64_t& to, std::int64_t from) {
        if (to == 0 && from != 0) to = from;
    };
    fill(a.response_code, dns.response_code);
    fill(a.answer_count, dns.answer_count);
    fill(a.authority_count, dns.authority_count);
    fill(a.additional_count, dns.additional_count);
}

// The source connection ID is the server's: one that a client packet
// carries is not kept.
void merge_packet_quic(AggregatedFlowInfo& agg, const NativeParsedPacket& p) {
    const NativeQUICInfo& q = p.quic;
    NativeQUICInfo& a = agg.quic;
    if (!agg.has_quic) {
        a = q;
        agg.has_quic = true;
        if (p.is_client_to_server) {
            a.scid.clear();
            a.scid_len = 0;
        }
        return;
    }
    if (a.sni.empty() && !q.sni.empty()) a.sni = q.sni;
    if (a.alpn.empty() && !q.alpn.empty()) a.alpn = q.alpn;
    if (a.cipher_suites.empty() && !q.cipher_suites.empty()) a.cipher_suites = q.cipher_suites;
    if (a.scid.empty() && !q.scid.empty() && !p.is_client_to_server) {
        a.scid = q.scid;
        a.scid_len = q.scid_len;
    }
    append(a.crypto_fragments, q.crypto_fragments);
}

bool is_https_alpn(const std::string& alpn) {
    std::string lower(alpn);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "h2" || lower == "http" || lower.starts_with("http/");
}

void build_labels(AggregatedFlowInfo& agg, std::uint8_t protocol) {
    auto& labels = agg.ext_protocol;
    labels.clear();
    if (agg.ip_version == 4) labels.emplace_back("IPv4");
    if (agg.ip_version == 6) labels.emplace_back("IPv6");
    switch (protocol) {
    case 1: labels.emplace_back("ICMP"); break;
    case 6: labels.emplace_back("TCP"); break;
    case 17: labels.emplace_back("UDP"); break;
    case 58: labels.emplace_back("ICMPv6"); break;
    case 132: labels.emplace_back("SCTP"); break;
    default: break;
    }
    if (agg.has_tls) {
        labels.emplace_back("TLS");
        if (std::any_of(agg.tls.alpn.begin(), agg.tls.alpn.end(), is_https_alpn)) labels.emplace_back("HTTPS");
    }
    if (agg.has_dns) labels.emplace_back("DNS");
    if (agg.has_quic) labels.emplace_back("QUIC");
}

// Ports on which a TCP flow is taken for TLS even when no packet had a TLS
// record: HTTPS, SMTPS, IMAPS, POP3S, SIP over TLS.
bool is_tls_port(std::uint16_t port) {
    return port == 443 || port == 465 || port == 993 || port == 995 || port == 5061;
}

// Appends the certificates of every Certificate message (RFC 5246 section
// 7.4.2) in a handshake record's body.
void extract_certificates(const std::uint8_t* body, std::size_t len, std::vector<std::string>& out) {
    ByteReader messages(body, len);
    while (messages.can_read(4)) {
        const std::uint8_t type = messages.u8();
        const std::uint32_t n = messages.be24();
        if (!messages.can_read(n)) break;
        ByteReader msg = messages.sub(n);
        if (type != 11 || n < 6) continue;
        const std::uint32_t list_len = msg.be24();
        if (list_len < 3) continue;
        // The list length is checked only after each entry, as its end
        // offset within the message body against the list length.
        while (msg.can_read(3)) {
            const std::uint32_t e = msg.be24();
            if (!msg.can_read(e)) break;
            const auto cert = msg.bytes(e);
            out.emplace_back(reinterpret_cast<const char*>(cert.data()), cert.size());
            if (msg.pos() > list_len) break;
        }
    }
}

bool has_handshake_type(const NativeTLSInfo& tls, std::int64_t type) {
    return std::find(tls.handshake_types.begin(), tls.handshake_types.end(), type) != tls.handshake_types.end();
}

// The TLS records of both directions of a TCP flow, each direction
// reassembled from its payloads in packet order.
class TlsStreamWalk {
public:
    explicit TlsStreamWalk(const ProtocolEngine& engine)
        : engine_(engine), tls_stream_(engine.loader.get_protocol("tls_stream")) {}

    void add(bool from_source, const std::string& payload) {
        Stream& s = from_source ? a_ : b_;
        if (s.stuck) return;
        s.bytes.append(payload);
        if (s.bytes.size() >= 5) walk(s);
    }

    bool has_tls = false;
    NativeTLSInfo tls;

private:
    struct Stream {
        std::string bytes;
        bool after_ccs = false;
        // The front holds a header that is not TLS: nothing after it is
        // ever read, so later payloads are not kept either.
        bool stuck = false;
    };

    void walk(Stream& s) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(s.bytes.data());
        const std::size_t size = s.bytes.size();
        std::size_t off = 0;
        while (size - off >= 5) {
            ByteReader header(data + off, 5);
            const std::uint8_t type = header.u8();
            header.skip(2);
            const std::uint16_t len = header.be16();
            if (type < 20 || type > 23 || len > kMaxTlsRecord) {
                s.stuck = true;
                break;
            }
            if (size - off - 5 < len) break;  // waits for the rest
            record(s, type, data + off, len);
            off += 5 + std::size_t{len};
        }
        if (s.stuck) {
            std::string().swap(s.bytes);
        } else {
            s.bytes.erase(0, off);
        }
    }

    void record(Stream& s, std::uint8_t type, const std::uint8_t* rec, std::uint16_t len) {
        switch (type) {
        case 20: s.after_ccs = true; return;
        case 21: return;
        case 23:
            if (!has_tls) {
                tls.content_type = 23;
                has_tls = true;
            }
            return;
        default: break;
        }
        if (s.after_ccs) {
            s.after_ccs = false;
            // After a change cipher spec the handshake is encrypted; only a
            // record whose first message length matches is read.
            ByteReader r(rec + 5, len);
            r.skip(1);
            if (len < 4 || r.be24() != std::uint32_t{len} - 4) return;
        }
        const std::size_t total = 5 + std::size_t{len};
        LayerResult layer = engine_.parse_layer(tls_stream_, rec, total, rec, total);
        NativeParsedPacket scratch;
        fill_tls_from_merged(layer.fields, scratch);
        const bool certificate = len >= 4 && has_handshake_type(scratch.tls, 11);
        if (scratch.has_tls) merge(scratch.tls);
        if (certificate) extract_certificates(rec + 5, len, tls.certificates);
    }

    // Certificates come only from the record bodies, so a Certificate
    // record merged first does not bring them twice.
    void merge(NativeTLSInfo& record) {
        if (!has_tls) {
            record.certificates.clear();
            tls = std::move(record);
            has_tls = true;
            return;
        }
        fill_missing_tls(tls, record);
    }

    const ProtocolEngine& engine_;
    const ProtocolDef* tls_stream_;
    Stream a_;
    Stream b_;
};

void walk_tcp_streams(AggregatedFlowInfo& agg, const NativeFlow& flow, const ProtocolEngine& engine) {
    TlsStreamWalk walk(engine);
    const NativeFlowKey& key = flow.key;
    flow.packets.for_each([&](const NativeParsedPacket& p) {
        if (!p.has_tcp || p.payload.empty()) return;
        const bool from_source =
            packet_src_ip(p) == key.src_ip && static_cast<std::uint16_t>(p.tcp.sport) == key.src_port;
        walk.add(from_source, p.payload);
    });
    // A walk that finds nothing (streams captured from mid-record) keeps
    // what the packets' own records gave.
    if (walk.has_tls) {
        agg.tls = std::move(walk.tls);
        agg.has_tls = true;
        agg.tls_reassembled = true;
    }
}

// Rebuilds the QUIC handshake stream from its CRYPTO fragments (sorted by
// offset in place) and reads the ClientHello at its start.
void read_quic_client_hello(NativeQUICInfo& quic, const ProtocolEngine& engine) {
    auto& frags = quic.crypto_fragments;
    std::stable_sort(frags.begin(), frags.end(),
                     [](const CryptoFragment& x, const CryptoFragment& y) { return x.offset < y.offset; });
    std::uint64_t size = 0;
    for (const CryptoFragment& f : frags) {
        // Saturates instead of wrapping for offsets near 2^64.
        const std::uint64_t end = f.offset >= kMaxClientHello ? kMaxClientHello : f.offset + f.data.size();
        size = std::max(size, std::min(end, kMaxClientHello));
    }
    std::string buf(size, '\0');
    for (const CryptoFragment& f : frags) {
        if (f.offset >= size) continue;
        const std::size_t n = std::min<std::uint64_t>(f.data.size(), size - f.offset);
        std::memcpy(buf.data() + f.offset, f.data.data(), n);
    }
    if (size < 4 || buf[0] != 1) return;
    try {
        const NativeParsedPacket hello = engine.parse_from_protocol(
            reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size(), "tls_handshake");
        if (!hello.has_tls) return;
        if (!hello.tls.sni.empty()) quic.sni = hello.tls.sni;
        if (!hello.tls.alpn.empty()) quic.alpn = hello.tls.alpn;
        if (!hello.tls.cipher_suites.empty()) quic.cipher_suites = hello.tls.cipher_suites;
    } catch (const std::exception&) {
        // A ClientHello that cannot be read leaves the QUIC record as it is.
    }
}

}  // namespace

AggregatedFlowInfo aggregate_flow_info(const NativeFlow& flow, const ProtocolEngine& engine) {
    AggregatedFlowInfo agg;
    bool first = true;
    flow.packets.for_each([&](const NativeParsedPacket& p) {
        if (first) agg.ip_version = p.has_ip ? 4 : p.has_ip6 ? 6 : 0;
        first = false;
        if (p.has_tls) merge_packet_tls(agg, p.tls);
        if (p.has_dns) merge_packet_dns(agg, p.dns);
        if (p.has_quic) merge_packet_quic(agg, p);
    });
    build_labels(agg, flow.key.protocol);

    const NativeFlowKey& key = flow.key;
    if (key.protocol == 6 && !flow.packets.empty() &&
        (is_tls_port(key.src_port) || is_tls_port(key.dst_port) || agg.has_tls))
        walk_tcp_streams(agg, flow, engine);

    if (agg.has_quic && agg.quic.sni.empty() && !agg.quic.crypto_fragments.empty())
        read_quic_client_hello(agg.quic, engine);

    if (agg.tls_reassembled) build_labels(agg, key.protocol);
    return agg;
}

AggregatedFlowInfo NativeFlow::aggregate_full(const NativeParser& parser) const {
    return aggregate_flow_info(*this, parser.engine);
}
