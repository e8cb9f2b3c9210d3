// The fast parsers against the shipped definitions: a packet walked with a
// layer's fast parser and walked with that parser removed (the layer then
// decodes from its definition and its record filler) fills the records
// alike, member by member. Where the two cannot agree, the difference is
// listed below with its reason and the condition under which it shows; the
// table of crafted packets shows that each listed difference is real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "capture/pcap_reader.hpp"
#include "engine/native_parser.hpp"
#include "packet_bytes.hpp"
#include "packet_diff.hpp"
#include "shared_data.hpp"

namespace {

using P = NativeParsedPacket;
using Layer = std::span<const std::uint8_t>;  // the bytes a fast parser was given


// A listed path covers itself and the members below it; "" covers all.
bool covers(const std::string& listed, const std::string& path) {
    // The dot is required: "sll" covers "sll.addr" but not "sll2.addr".
    return listed.empty() || path == listed || path.rfind(listed + ".", 0) == 0;
}

// ---------------------------------------------------------------------------
// The differences that are intended, per layer, with the condition on the
// layer's bytes under which each shows (none: whenever the layer decodes).

using Condition = std::function<bool(Layer)>;

// One allowed difference: its layer, the member paths it excuses (each covering its subtree), an
// optional byte predicate and the reason. Several entries may name the same layer, each with its
// own condition.
struct Intended {
    const char* layer;
    std::vector<std::string> members;
    Condition when;  // null: always
    const char* reason;
};

// Big-endian 16-bit read, for example bytes 0x00 0x06 give 6, the address length linux_sll
// compares against.
std::uint16_t be16(Layer l, std::size_t at) { return static_cast<std::uint16_t>(l[at] << 8 | l[at + 1]); }

// True for the five next-header values this table treats as extension headers; the crafted cases
// use 0 and 44.
bool ipv6_extension(std::uint8_t nh) { return nh == 0 || nh == 43 || nh == 44 || nh == 51 || nh == 60; }

// Each of the flag bits 0x80, 0x20 and 0x10 in the first byte adds a 4-byte field. For example
// 0x30 gives 4 + 4 + 4 = 12 and 0xB0 gives 16.
std::size_t gre_header(Layer l) {
    return 4 + 4 * ((l[0] & 0x80) != 0) + 4 * ((l[0] & 0x20) != 0) + 4 * ((l[0] & 0x10) != 0);
}

// The data offset counts 32-bit words. A first nibble of 0x70 gives 28, and any offset below 5
// falls back to 20, as in the crafted offset-3 case.
std::size_t tcp_header(Layer l) {
    const std::size_t off = l[12] >> 4;
    return off >= 5 ? off * 4 : 20;
}

// A TCP payload that the definition's content tests (TLS record header,
// HTTP request or status line) hand to another protocol than the fast
// parser's TLS test and port mapping do.
bool tcp_payload_routed_by_content(Layer l) {
    const std::size_t h = tcp_header(l);
    // A header that fills or overruns the layer leaves no payload to route.
    if (h >= l.size()) return false;
    const Layer p = l.subspan(h);
    // TLS record header: content type 20 to 23, major version 3, minor up to 4, and at least the 5
    // header bytes present.
    if (p.size() >= 5 && p[0] >= 20 && p[0] <= 23 && p[1] == 3 && p[2] <= 4) return true;
    static const char* const kHttp[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ",
                                        "PATCH ", "CONNECT ", "TRACE ", "HTTP/1."};
    // Only the first 8 bytes are kept, enough for the longest markers "CONNECT " and "OPTIONS ".
    const std::string start(p.begin(), p.begin() + std::min<std::size_t>(p.size(), 8));
    return std::any_of(std::begin(kHttp), std::end(kHttp),
                       [&](const char* m) { return start.rfind(m, 0) == 0; });
}

const std::vector<Intended>& intended() {
    // Built once, so the predicates are constructed a single time. An entry whose members hold ""
    // excuses every path while its condition holds, for example linux_sll2 when byte 11 exceeds 8.
    // EachListedDifferenceShows requires a crafted packet for every layer named here.
    static const std::vector<Intended> table = {
        {"linux_sll", {"sll.addr"}, [](Layer l) { return be16(l, 4) != 6; },
         "the definition reads the address field as a 6-byte MAC address; the fast parser formats "
         "min(address length, 8) bytes"},
        {"linux_sll2", {""}, [](Layer l) { return l[11] > 8; },
         "the definition takes exactly address-length bytes (a length-prefixed field), so a length above "
         "the 8-byte field moves the end of its header; the fast parser takes at most 8 address bytes and "
         "always 20 header bytes"},
        {"raw_ip", {"extra_layers.raw_ip"}, nullptr,
         "no record and no filler: the walk keeps the definition's layer in extra_layers"},
        {"bsd_loopback", {"extra_layers.bsd_loopback"}, nullptr,
         "no record and no filler: the walk keeps the definition's layer in extra_layers"},
        {"nflog", {"extra_layers.nflog", "extra_layers.nflog_tlv"}, nullptr,
         "no record and no filler: the header and each entry are layers of their own in extra_layers; the "
         "fast parser jumps to the payload entry"},
        {"ipv4", {"ip.options"}, [](Layer l) { return (l[0] & 0x0F) > 5; },
         "the ipv4 filler has no key for options, so only the fast parser stores them"},
        {"ipv4", {""}, [](Layer l) { return (l[0] & 0x0F) * 4u > l.size(); },
         "an IHL that runs past the bytes: the fast parser takes what is there and the walk ends; a header "
         "size never exceeds the layer, so the definition's header stays at 20 bytes and the bytes after it "
         "are decoded as the next layer"},
        {"ipv6",
         {"ip6.next_header", "ip6.ext_headers", "extra_layers.ipv6_extension", "extra_layers.ipv6_fragment",
          "extra_layers.ipv6_authentication"},
         [](Layer l) { return ipv6_extension(l[6]); },
         "the fast parser walks the extension headers inside the layer (final next header, collected "
         "bytes); the definitions decode each one as a layer of its own"},
        {"gre", {"gre.checksum", "gre.key", "gre.sequence", "gre.has_checksum", "gre.has_key", "gre.has_sequence"},
         [](Layer l) { return (l[0] & 0xB0) != 0; },
         "no primitive decodes a field only when a flag bit is set: the definition covers the optional "
         "fields with its header length but does not decode them"},
        {"gre", {""}, [](Layer l) { return gre_header(l) > l.size(); },
         "optional fields cut short: the fast parser ends the walk, while the definition's header size "
         "cannot exceed the layer and it names the payload protocol after 4 bytes"},
        {"mpls", {"mpls.stack_depth"}, nullptr,
         "the definition decodes one label stack entry per layer, so no layer knows the depth"},
        {"tcp", {"tcp.options"}, [](Layer l) { return (l[12] >> 4) > 5; },
         "the tcp filler has no key for options, so only the fast parser stores them"},
        {"tcp", {""}, [](Layer l) { return tcp_header(l) > l.size(); },
         "a data offset that runs past the bytes: the fast parser takes what is there (no payload); a "
         "header size never exceeds the layer, so the definition's header stays at 20 bytes and the "
         "options become payload"},
        {"tcp", {"tls", "has_tls", "extra_layers.http"}, tcp_payload_routed_by_content,
         "the definition hands a TLS payload to tls_record (layer by layer, as the dict form shows it to "
         "the filter) and HTTP lines to http, its port mapping first; the fast parser's TLS test names "
         "tls_stream (every record merged) before the ports, and it has no HTTP test"},
        {"icmp", {"icmp.rest_data"}, [](Layer l) { return l.size() > 4; },
         "the icmp filler never sets rest_data"},
        {"icmpv6", {"icmp6.rest_data"}, [](Layer l) { return l.size() > 4; },
         "the icmpv6 filler never sets rest_data"},
        {"dns", {"dns.queries"}, nullptr, "the dns filler never sets the question names"},
        {"dhcp", {"has_dhcp", "dhcp", "extra_layers.dhcp"}, nullptr,
         "no filler: the definition's fields stay in extra_layers and the record is not filled"},
        {"dhcpv6", {"has_dhcpv6", "dhcpv6", "extra_layers.dhcpv6"}, nullptr,
         "no filler: the definition's fields stay in extra_layers and the record is not filled"},
        {"quic",
         {"quic.dcid", "quic.scid", "quic.dcid_len", "quic.scid_len", "quic.token", "quic.token_len",
          "quic.version_str", "quic.packet_type_str", "quic.crypto_fragments"},
         nullptr,
         "the definition keeps the connection ids as bytes, which the filler's text members do not take (as "
         "texts they would make the dict form fail on ids that are not UTF-8); their lengths, the token, "
         "the names and the Initial decryption are the fast parser's alone"},
    };
    return table;
}

// The differences of one layer that the listed entries allow for the
// layer's occurrences in the packet; the rest are faults.
std::vector<std::string> unexplained(const std::string& layer, const std::vector<Layer>& seen,
                                     const std::vector<std::string>& diffs) {
    // Each diff path survives unless some entry for this layer, whose condition holds, covers it.
    // The condition is tried against every occurrence because a packet may carry the layer more
    // than once, as with the inner ipv4 inside gre.
    std::vector<std::string> out;
    for (const auto& path : diffs) {
        bool ok = false;
        for (const Intended& i : intended()) {
            if (i.layer != layer) continue;
            // An entry with a condition counts only if at least one occurrence meets it; a null
            // condition always counts.
            if (i.when && std::none_of(seen.begin(), seen.end(), i.when)) continue;
            ok = ok || std::any_of(i.members.begin(), i.members.end(),
                                   [&](const std::string& m) { return covers(m, path); });
        }
        if (!ok) out.push_back(path);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The shipped definitions, an engine as built whose fast parsers record the
// layers they accept, and one engine per fast parser without it.

const std::string kProtocols = std::string(ZELVORIN_SOURCE_DIR) + "/protocols";

// Owns one NativeParser built from the shipped definitions. recording aliases that parser's
// engine, whose fast parsers are wrapped to log accepted layers, and without holds one engine per
// parser name with that entry erased. Copying is deleted because the wrappers capture this and
// would keep pointing at the source object.
struct Engines {
    NativeParser parser{kProtocols};
    // Declared after parser, so it binds only once parser has been constructed.
    ProtocolEngine& recording = parser.engine;
    // Spans point into the caller's Bytes and are valid only while that buffer lives; walk clears
    // the map for each packet.
    std::map<std::string, std::vector<Layer>> accepted;  // for the current packet
    // Each engine is built from the same loader, so it differs from recording only in its one
    // missing fast parser.
    std::map<std::string, ProtocolEngine> without;

    Engines() {
        for (auto& [name, parse] : recording.fast_parsers) {
            // original keeps the wrapped function by value. The wrapper replaces parse itself, so
            // calling through parse would recurse into the wrapper.
            parse = [original = parse, name = name, this](const std::uint8_t* data, std::size_t len,
                                                            std::size_t limit, P& pkt) {
                ProtocolEngine::FastResult r = original(data, len, limit, pkt);
                // The same acceptance rule as the rules tests: consumed bytes or a named next
                // protocol.
                if (r.consumed > 0 || !r.next_protocol.empty()) accepted[name].emplace_back(data, len);
                return r;
            };
            // try_emplace builds the engine in place from the shared loader. Erasing the entry
            // then makes that layer decode from its definition.
            without.try_emplace(name, parser.loader).first->second.fast_parsers.erase(name);
        }
    }
    Engines(const Engines&) = delete;
    Engines& operator=(const Engines&) = delete;

    P walk(const Bytes& b, std::int32_t link) {
        accepted.clear();
        return recording.parse_packet_struct(b.data(), b.size(), link, true, 0);
    }
    P walk_without(const std::string& layer, const Bytes& b, std::int32_t link) const {
        // at throws for a name that has no engine, which means the layer has no fast parser.
        return without.at(layer).parse_packet_struct(b.data(), b.size(), link, true, 0);
    }
};

// Joins the paths with ", " for failure messages; an empty list gives "".
std::string describe(const std::vector<std::string>& paths) {
    std::string s;
    for (const auto& p : paths) s += (s.empty() ? "" : ", ") + p;
    return s;
}

// DHCP has no filler, but the fast parser's record and the definition's
// fields (kept in extra_layers) hold the same values.
std::vector<std::string> dhcp_field_differences(const std::string& layer, const P& fast, const P& slow) {
    std::vector<std::string> out;
    const auto it = slow.extra_layers.find(layer);
    // Without the definition's layer, the whole extra_layers path is reported and no field is
    // checked.
    if (it == slow.extra_layers.end()) return {"extra_layers." + layer};
    const FieldMap& f = it->second;
    // Numbers are compared through field_as_i64, so a field of another alternative is read as a
    // number rather than skipped.
    auto num = [&](const char* key, std::int64_t member) {
        if (field_as_i64(f, key) != member) out.emplace_back(key);
    };
    auto text = [&](const char* key, const std::string& member) {
        const auto v = f.find(key);
        if (v == f.end() || !std::holds_alternative<std::string>(v->second) ||
            std::get<std::string>(v->second) != member)
            out.emplace_back(key);
    };
    auto bytes = [&](const char* key, const std::vector<std::uint8_t>& member) {
        const auto v = f.find(key);
        const bool absent = v == f.end();
        // An absent key counts as equal to an empty member: absent options_raw with an empty
        // record passes, while absent with a non-empty record is reported.
        if (absent ? !member.empty()
                   : !std::holds_alternative<std::vector<std::uint8_t>>(v->second) ||
                         std::get<std::vector<std::uint8_t>>(v->second) != member)
            out.emplace_back(key);
    };
    if (layer == "dhcp") {
        num("op", fast.dhcp.op);
        num("htype", fast.dhcp.htype);
        num("xid", fast.dhcp.xid);
        text("ciaddr", fast.dhcp.ciaddr);
        text("yiaddr", fast.dhcp.yiaddr);
        text("siaddr", fast.dhcp.siaddr);
        text("giaddr", fast.dhcp.giaddr);
        text("chaddr", fast.dhcp.chaddr);
        bytes("options_raw", fast.dhcp.options_raw);
    } else {
        num("msg_type", fast.dhcpv6.msg_type);
        num("transaction_id", fast.dhcpv6.transaction_id);
        bytes("options_raw", fast.dhcpv6.options_raw);
    }
    return out;
}

}  // namespace

TEST(FastYamlAgreement, EveryFastParserHasADefinition) {
    Engines e;
    // 21 engines, one per fast parser in the table.
    EXPECT_EQ(e.without.size(), 21u);
    for (const auto& [name, _] : e.without) EXPECT_NE(e.parser.loader.get_protocol(name), nullptr) << name;
    // Catches an Intended entry whose layer names no fast parser, which could otherwise never
    // apply.
    for (const Intended& i : intended()) EXPECT_EQ(e.without.count(i.layer), 1u) << i.layer;
}

// Every packet of every shared capture: for each layer whose fast parser
// accepted it, the walk without that parser differs only as listed.
TEST(FastYamlAgreement, SharedCapturesFillTheRecordsAlike) {
    const auto dir = shared_dir();
    if (!dir) GTEST_SKIP() << "../shared is absent";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(*dir / "captures")) {
        const auto ext = entry.path().extension();
        if (ext == ".pcap" || ext == ".pcapng") files.push_back(entry.path());
    }
    // Directory iteration order is unspecified; sorting fixes the order of files and of any
    // failure messages.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    Engines e;
    std::map<std::string, std::size_t> compared;  // packets per layer
    for (const auto& file : files) {
        NativePcapReader reader(file.string());
        reader.open();
        std::size_t index = 0;
        // Reads every packet, unlike the 1500-packet cap in the rules test.
        while (auto raw = reader.next_packet()) {
            const Bytes bytes(raw->data, raw->data + raw->caplen);
            const auto link = static_cast<std::int32_t>(raw->link_type);
            const P fast = e.walk(bytes, link);
            // accepted was filled by the walk just above; each accepting layer gets one comparison
            // walk without its parser.
            for (const auto& [layer, seen] : e.accepted) {
                const P slow = e.walk_without(layer, bytes, link);
                const auto left = unexplained(layer, seen, differences(fast, slow));
                EXPECT_TRUE(left.empty()) << file.filename().string() << " packet " << index << ", " << layer
                                          << " from its definition: " << describe(left);
                // DHCP has no filler, so the record and extra_layers also have their values
                // compared, beyond the member paths.
                if (layer == "dhcp" || layer == "dhcpv6") {
                    const auto fields = dhcp_field_differences(layer, fast, slow);
                    EXPECT_TRUE(fields.empty()) << file.filename().string() << " packet " << index << ", "
                                                << layer << " fields: " << describe(fields);
                }
                ++compared[layer];
            }
            ++index;
        }
    }
    // Every fast parser met its layer in the captures.
    for (const auto& [name, _] : e.without) EXPECT_GT(compared[name], 0u) << name;
}

namespace {

// Crafted packets, one or more per listed difference: the walk without the
// layer's fast parser differs in exactly these members.
struct Shown {
    // what names the case, layer is the fast parser removed, link the link type passed to the
    // walk, bytes the whole frame, and differ the exact set of paths expected.
    const char* what;
    const char* layer;
    std::int32_t link;
    Bytes bytes;
    std::set<std::string> differ;  // exactly these paths
};

const Bytes kEthIpv4 = hex("020000000001 020000000002 0800");
const Bytes kEthIpv6 = hex("020000000001 020000000002 86dd");
const Bytes kEthMpls = hex("020000000001 020000000002 8847");
const Bytes kUdpHeader = hex("c350 0035 0014 0000");  // 50000 -> 53

// Keeps the first n bytes, used to cut a header short so that its stated length runs past the
// data.
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// ihl sets the low nibble of byte 0, and (ihl - 5) * 4 NOP bytes pad the header. For example ihl 6
// gives a 24-byte header with total length 24 + payload, while ihl 15 claims 60 bytes, which the
// crafted case cuts to 40.
Bytes ipv4(std::uint8_t proto, const Bytes& payload, std::uint8_t ihl = 5) {
    Bytes h = hex("4500 0000 1234 4000 40 00 0000 0a000001 0a000002");
    h[0] = static_cast<std::uint8_t>(0x40 | ihl);
    h[9] = proto;
    const std::size_t options = ihl > 5 ? (ihl - 5) * 4u : 0;
    h.insert(h.end(), options, 0x01);  // NOP options
    const std::size_t total = h.size() + payload.size();
    h[2] = static_cast<std::uint8_t>(total >> 8);
    h[3] = static_cast<std::uint8_t>(total);
    return cat({h, payload});
}

// Fixed 40-byte header; bytes 4 and 5 carry the payload length and byte 6 the next header.
Bytes ipv6(std::uint8_t nh, const Bytes& payload) {
    Bytes h = hex("60000000 0000 00 40 20010db8000000000000000000000001 20010db8000000000000000000000002");
    h[4] = static_cast<std::uint8_t>(payload.size() >> 8);
    h[5] = static_cast<std::uint8_t>(payload.size());
    h[6] = nh;
    return cat({h, payload});
}

// Byte 12 carries the data offset. Offsets above 5 append (offset - 5) * 4 bytes of 0x01, and
// lower offsets add nothing. For example tcp({}, 10) is 40 bytes, and cutting it to 28 leaves a
// header running past the data.
Bytes tcp(const Bytes& payload, std::uint8_t offset = 5, std::uint16_t dport = 5000) {
    Bytes h = hex("9c40 0000 00000001 00000002 5018 0200 0000 0000");
    h[2] = static_cast<std::uint8_t>(dport >> 8);
    h[3] = static_cast<std::uint8_t>(dport);
    h[12] = static_cast<std::uint8_t>(offset << 4);
    if (offset > 5) h.insert(h.end(), (offset - 5) * 4u, 0x01);
    return cat({h, payload});
}

const Bytes kDnsQuery = hex("beef 0100 0001 0000 0000 0000 03 777777 07 6578616d706c65 03 636f6d 00 0001 0001");

// BOOTP fixed part, magic cookie, message type option, end.
const Bytes kDhcp = cat({hex("01 01 06 00 12345678 0000 0000 00000000 c0a80002 00000000 00000000"),
                         hex("001a2b3c4d5e"), repeat(0, 10 + 64 + 128), hex("63825363 350101 ff")});

const Bytes kIcmpEcho = hex("08 00 f7fd 0001 0001 6869");

// Only the address length at bytes 4 and 5 varies; the address bytes stay the same.
Bytes sll(std::uint16_t addr_len) {
    Bytes h = hex("0000 0001 0000 001a2b3c4d5e0000 0800");
    h[4] = static_cast<std::uint8_t>(addr_len >> 8);
    h[5] = static_cast<std::uint8_t>(addr_len);
    return h;
}

// Byte 11 is the address length that the linux_sll2 entry tests against 8. At 12, the definition's
// header grows past the 20 bytes the fast parser takes, so every later member shifts.
Bytes sll2(std::uint8_t addr_len) {
    Bytes h = hex("0800 0000 00000003 0001 04 06 001a2b3c4d5e0000");
    h[11] = addr_len;
    return h;
}

// Cases with an empty differ set show agreement. Each of the others shows one listed difference,
// and EachListedDifferenceShows requires them to cover every layer in intended.
const std::vector<Shown>& shown() {
    static const std::vector<Shown> table = {
        {"ethernet, ipv4, tcp agree", "ethernet", 1, cat({kEthIpv4, ipv4(6, tcp(hex("68656c6c6f")))}), {}},
        {"802.1Q tag agrees", "vlan", 1,
         cat({hex("020000000001 020000000002 8100 6007 0800"), ipv4(17, cat({kUdpHeader, kDnsQuery}))}), {}},
        {"sll with a 6-byte address agrees", "linux_sll", 113, cat({sll(6), ipv4(17, kUdpHeader)}), {}},
        {"sll with a 4-byte address", "linux_sll", 113, cat({sll(4), ipv4(17, kUdpHeader)}), {"sll.addr"}},
        {"sll2 with a 6-byte address agrees", "linux_sll2", 276, cat({sll2(6), ipv4(17, kUdpHeader)}), {}},
        {"sll2 with a 12-byte address", "linux_sll2", 276, cat({sll2(12), ipv4(17, kUdpHeader)}),
         {"sll2.addr", "ip.version", "ip.src", "ip.dst", "ip.proto", "ip.ttl", "ip.len", "ip.id",
          "ip.flags", "ip_len", "has_udp", "udp.sport", "udp.dport", "udp.len", "trans_len"}},
        {"raw ip", "raw_ip", 101, ipv4(17, kUdpHeader), {"extra_layers.raw_ip"}},
        {"loopback", "bsd_loopback", 0, cat({hex("02000000"), ipv4(17, kUdpHeader)}),
         {"extra_layers.bsd_loopback"}},
        {"nflog", "nflog", 239,
         cat({hex("02000014 0800 0100 08000300 2000 0900"), ipv4(17, kUdpHeader)}),
         {"extra_layers.nflog", "extra_layers.nflog_tlv"}},
        {"ipv4 options", "ipv4", 1, cat({kEthIpv4, ipv4(17, kUdpHeader, 6)}), {"ip.options"}},
        {"ipv4 header past the bytes", "ipv4", 228, head(ipv4(6, tcp({}), 15), 40),
         {"ip.options", "has_tcp", "tcp.sport", "tcp.dport", "tcp.seq", "tcp.ack_num", "tcp.flags", "tcp.win",
          "tcp.urgent", "trans_len"}},
        {"ipv6 without extension headers agrees", "ipv6", 1, cat({kEthIpv6, ipv6(17, kUdpHeader)}), {}},
        {"ipv6 hop-by-hop header", "ipv6", 1,
         cat({kEthIpv6, ipv6(0, cat({hex("11 00 01 04 00000000"), kUdpHeader}))}),
         {"ip6.next_header", "ip6.ext_headers", "extra_layers.ipv6_extension"}},
        {"ipv6 fragment header", "ipv6", 1,
         cat({kEthIpv6, ipv6(44, cat({hex("11 00 0001 00000007"), kUdpHeader}))}),
         {"ip6.next_header", "ip6.ext_headers", "extra_layers.ipv6_fragment"}},
        {"arp agrees", "arp", 1,
         cat({hex("ffffffffffff 020000000002 0806"),
              hex("0001 0800 06 04 0001 020000000002 0a000001 000000000000 0a000002")}), {}},
        {"gre without options agrees", "gre", 1,
         cat({kEthIpv4, ipv4(47, cat({hex("0000 0800"), ipv4(1, kIcmpEcho)}))}), {}},
        {"gre with key and sequence", "gre", 1,
         cat({kEthIpv4, ipv4(47, cat({hex("3000 0800 0000abcd 00000009"), ipv4(17, kUdpHeader)}))}),
         {"gre.key", "gre.has_key", "gre.sequence", "gre.has_sequence"}},
        // The definition hands the two bytes after the base header to ipv4.
        {"gre key cut short", "gre", 1, cat({kEthIpv4, ipv4(47, hex("2000 0800 0000"))}),
         {"ip.version", "ip.flags"}},
        {"vxlan agrees", "vxlan", 1,
         cat({kEthIpv4, ipv4(17, cat({hex("c350 12b5 0000 0000 08000000 00123400"), kEthIpv4,
                                      ipv4(17, kUdpHeader)}))}), {}},
        {"mpls stack of two", "mpls", 1,
         cat({kEthMpls, hex("03e80040 00011140"), ipv4(17, kUdpHeader)}), {"mpls.stack_depth"}},
        {"tcp options", "tcp", 1, cat({kEthIpv4, ipv4(6, tcp(hex("6869"), 7))}), {"tcp.options"}},
        {"tcp data offset 3 agrees", "tcp", 1, cat({kEthIpv4, ipv4(6, tcp(hex("6869"), 3))}), {}},
        {"tcp header past the bytes", "tcp", 1, cat({kEthIpv4, ipv4(6, head(tcp({}, 10), 28))}),
         {"tcp.options", "app_len", "payload", "trans_len"}},
        {"tcp http by content", "tcp", 1, cat({kEthIpv4, ipv4(6, tcp(hex("474554202f20")))}), {"extra_layers.http"}},
        {"tcp tls application data agrees", "tcp", 1,
         cat({kEthIpv4, ipv4(6, tcp(hex("1703030003 616263"), 5, 443))}), {}},
        // Only the merge lists the handshake types.
        {"tcp tls by content", "tcp", 1, cat({kEthIpv4, ipv4(6, tcp(hex("1603030004 0e000000"), 5, 443))}),
         {"tls.handshake_types"}},
        {"udp agrees", "udp", 1, cat({kEthIpv4, ipv4(17, cat({kUdpHeader, kDnsQuery}))}), {}},
        {"icmp echo", "icmp", 1, cat({kEthIpv4, ipv4(1, kIcmpEcho)}), {"icmp.rest_data"}},
        {"icmpv6 echo", "icmpv6", 1, cat({kEthIpv6, ipv6(58, hex("80 00 0000 0001 0001"))}), {"icmp6.rest_data"}},
        {"dhcp discover", "dhcp", 1, cat({kEthIpv4, ipv4(17, cat({hex("0044 0043 0000 0000"), kDhcp}))}),
         {"has_dhcp", "dhcp.op", "dhcp.htype", "dhcp.xid", "dhcp.ciaddr", "dhcp.yiaddr", "dhcp.siaddr",
          "dhcp.giaddr", "dhcp.chaddr", "dhcp.options_raw", "extra_layers.dhcp"}},
        {"dns query", "dns", 1, cat({kEthIpv4, ipv4(17, cat({kUdpHeader, kDnsQuery}))}), {"dns.queries"}},
        {"dhcpv6 solicit", "dhcpv6", 1,
         cat({kEthIpv6, ipv6(17, cat({hex("0222 0223 0010 0000"), hex("01 abcdef 00060002 0017")}))}),
         {"has_dhcpv6", "dhcpv6.msg_type", "dhcpv6.transaction_id", "dhcpv6.options_raw", "extra_layers.dhcpv6"}},
        {"quic handshake packet", "quic", 1,
         cat({kEthIpv4, ipv4(17, cat({hex("c350 01bb 0020 0000"), hex("e0 00000001 04 01020304 02 0a0b"),
                                      repeat(0, 12)}))}),
         {"quic.dcid", "quic.scid", "quic.dcid_len", "quic.scid_len", "quic.version_str", "quic.packet_type_str"}},
    };
    return table;
}

}  // namespace

TEST(FastYamlAgreement, EachListedDifferenceShows) {
    Engines e;
    std::set<std::string> layers;
    for (const Shown& s : shown()) {
        SCOPED_TRACE(s.what);
        const P fast = e.walk(s.bytes, s.link);
        // ASSERT stops the case before accepted.at throws when the fast parser declined the layer.
        ASSERT_EQ(e.accepted.count(s.layer), 1u) << "the fast parser did not take the layer";
        const auto diffs = differences(fast, e.walk_without(s.layer, s.bytes, s.link));
        // Set equality, so a missing difference fails as well as an extra one.
        EXPECT_EQ(std::set<std::string>(diffs.begin(), diffs.end()), s.differ) << describe(diffs);
        // ... and each is one the table lists for the layer.
        EXPECT_TRUE(unexplained(s.layer, e.accepted.at(s.layer), diffs).empty()) << describe(diffs);
        // Collects the layers shown, checked afterwards against every entry of intended.
        layers.insert(s.layer);
    }
    // Each layer with a listed difference has a crafted packet.
    for (const Intended& i : intended()) EXPECT_EQ(layers.count(i.layer), 1u) << i.layer;
}
