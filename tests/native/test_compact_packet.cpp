// The compact stored form of packets: every record a flow stores comes back
// member for member, whether it is read decoded or built in full.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "capture/pcap_reader.hpp"
#include "engine/protocol_engine.hpp"
#include "engine/yaml_loader.hpp"
#include "engine/packet_layers.hpp"
#include "flow/compact_packet.hpp"
#include "flow/flow.hpp"
#include "flow/packet_list.hpp"
#include "flow_packets.hpp"
#include "shared_data.hpp"

namespace {

// Every member of a record through a structured binding of exactly N
// names, so a member added to a record without being stored stops this
// file from compiling.
template <std::size_t N, class T>
auto tie_members(const T& r) {
    if constexpr (N == 2) {
        const auto& [a, b] = r;
        return std::tie(a, b);
    } else if constexpr (N == 3) {
        const auto& [a, b, c] = r;
        return std::tie(a, b, c);
    } else if constexpr (N == 4) {
        const auto& [a, b, c, d] = r;
        return std::tie(a, b, c, d);
    } else if constexpr (N == 5) {
        const auto& [a, b, c, d, e] = r;
        return std::tie(a, b, c, d, e);
    } else if constexpr (N == 7) {
        const auto& [a, b, c, d, e, f, g] = r;
        return std::tie(a, b, c, d, e, f, g);
    } else if constexpr (N == 8) {
        const auto& [a, b, c, d, e, f, g, h] = r;
        return std::tie(a, b, c, d, e, f, g, h);
    } else if constexpr (N == 9) {
        const auto& [a, b, c, d, e, f, g, h, i] = r;
        return std::tie(a, b, c, d, e, f, g, h, i);
    } else if constexpr (N == 10) {
        const auto& [a, b, c, d, e, f, g, h, i, j] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j);
    } else {
        static_assert(N == 12);
        const auto& [a, b, c, d, e, f, g, h, i, j, k, l] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k, l);
    }
}
auto fields(const NativeEthernetInfo& r) { return tie_members<3>(r); }
auto fields(const NativeIPInfo& r) { return tie_members<10>(r); }
auto fields(const NativeIP6Info& r) { return tie_members<8>(r); }
auto fields(const NativeTCPInfo& r) { return tie_members<8>(r); }
auto fields(const NativeUDPInfo& r) { return tie_members<3>(r); }
auto fields(const NativeTLSInfo& r) { return tie_members<12>(r); }
auto fields(const NativeDNSInfo& r) { return tie_members<7>(r); }
auto fields(const NativeARPInfo& r) { return tie_members<7>(r); }
auto fields(const NativeICMPInfo& r) { return tie_members<4>(r); }
auto fields(const NativeICMP6Info& r) { return tie_members<4>(r); }
auto fields(const NativeVLANInfo& r) { return tie_members<4>(r); }
auto fields(const NativeSLLInfo& r) { return tie_members<4>(r); }
auto fields(const NativeSLL2Info& r) { return tie_members<5>(r); }
auto fields(const NativeGREInfo& r) { return tie_members<8>(r); }
auto fields(const NativeVXLANInfo& r) { return tie_members<2>(r); }
auto fields(const NativeMPLSInfo& r) { return tie_members<5>(r); }
auto fields(const NativeDHCPInfo& r) { return tie_members<9>(r); }
auto fields(const NativeDHCPv6Info& r) { return tie_members<3>(r); }
std::vector<std::tuple<std::uint64_t, std::string>> fragments(const std::vector<CryptoFragment>& v) {
    std::vector<std::tuple<std::uint64_t, std::string>> out;
    for (const auto& [offset, data] : v) out.emplace_back(offset, data);
    return out;
}
auto fields(const NativeQUICInfo& r) {
    const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, frags] = r;
    return std::tuple_cat(std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o), std::make_tuple(fragments(frags)));
}

// The names of the members of `a` and `b` that differ ("" when none).
std::string differences(const NativeParsedPacket& a, const NativeParsedPacket& b) {
    const auto& [ts, raw, llt, cap, wire, ipl, trl, apl, eth, ip, ip6, tcp, udp, tls, dns, arp, icmp, icmp6, vlan,
                 sll, sll2, gre, vxlan, mpls, dhcp, dhcpv6, quic, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11, h12,
                 h13, h14, h15, h16, h17, h18, h19, c2s, index, flow_index, payload, frame, consumed, extra] = a;
    std::string out;
    auto check = [&](const char* name, bool same) {
        if (!same) out += std::string(out.empty() ? "" : ", ") + name;
    };
    // Bit patterns, so that a NaN time counts as kept.
    check("timestamp", std::bit_cast<std::uint64_t>(ts) == std::bit_cast<std::uint64_t>(b.timestamp));
    check("lengths", std::tie(raw, llt, cap, wire, ipl, trl, apl) ==
                         std::tie(b.raw_data, b.link_layer_type, b.caplen, b.wirelen, b.ip_len, b.trans_len,
                                  b.app_len));
    check("eth", fields(eth) == fields(b.eth));
    check("ip", fields(ip) == fields(b.ip));
    check("ip6", fields(ip6) == fields(b.ip6));
    check("tcp", fields(tcp) == fields(b.tcp));
    check("udp", fields(udp) == fields(b.udp));
    check("tls", fields(tls) == fields(b.tls));
    check("dns", fields(dns) == fields(b.dns));
    check("arp", fields(arp) == fields(b.arp));
    check("icmp", fields(icmp) == fields(b.icmp));
    check("icmp6", fields(icmp6) == fields(b.icmp6));
    check("vlan", fields(vlan) == fields(b.vlan));
    check("sll", fields(sll) == fields(b.sll));
    check("sll2", fields(sll2) == fields(b.sll2));
    check("gre", fields(gre) == fields(b.gre));
    check("vxlan", fields(vxlan) == fields(b.vxlan));
    check("mpls", fields(mpls) == fields(b.mpls));
    check("dhcp", fields(dhcp) == fields(b.dhcp));
    check("dhcpv6", fields(dhcpv6) == fields(b.dhcpv6));
    check("quic", fields(quic) == fields(b.quic));
    check("has flags", std::tie(h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11, h12, h13, h14, h15, h16, h17, h18, h19) ==
                           std::tie(b.has_eth, b.has_ip, b.has_ip6, b.has_tcp, b.has_udp, b.has_tls, b.has_dns,
                                    b.has_arp, b.has_icmp, b.has_icmp6, b.has_vlan, b.has_sll, b.has_sll2, b.has_gre,
                                    b.has_vxlan, b.has_mpls, b.has_dhcp, b.has_dhcpv6, b.has_quic));
    check("flow members", std::tie(c2s, index, flow_index, consumed) ==
                              std::tie(b.is_client_to_server, b.packet_index, b.flow_index, b.tls_bytes_consumed));
    check("payload", payload == b.payload);
    check("raw_frame", frame == b.raw_frame);
    check("extra_layers", extra == b.extra_layers);
    return out;
}

// Stores each record, then reads every one back both ways: decoded into a
// reused temporary (in an order that reuses it across different packets),
// and built in full.
void expect_round_trip(const std::vector<NativeParsedPacket>& records, const std::string& what) {
    PacketList list;
    for (std::size_t i = 0; i < records.size(); ++i)
        list.append(records[i], i % 3 != 0, static_cast<std::int64_t>(i * 7));
    ASSERT_EQ(list.size(), records.size());
    auto expected = [&](std::size_t i) {
        NativeParsedPacket e = records[i];
        e.is_client_to_server = i % 3 != 0;
        e.packet_index = static_cast<std::int64_t>(i * 7);
        return e;
    };
    NativeParsedPacket scratch;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const std::size_t i = records.size() - 1 - k;
        EXPECT_EQ(differences(list.get(i, scratch), expected(i)), "") << what << " packet " << i << " (decoded)";
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const NativeParsedPacket* full = &list[i];
        EXPECT_EQ(differences(*full, expected(i)), "") << what << " packet " << i << " (full)";
        EXPECT_EQ(&list[i], full);
        EXPECT_EQ(&list.get(i, scratch), full);  // readers see the full record once there is one
    }
}

class CompactPacket : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loader_.load_directory(std::string(ZELVORIN_SOURCE_DIR) + "/protocols"); }
    static YamlLoader loader_;
};
YamlLoader CompactPacket::loader_;

}  // namespace

// Every packet of every shared capture as decoded, with its raw bytes kept
// and dropped and at both decoding depths, and each one cut short at
// several points and with bytes flipped, as hostile input would be.
TEST_F(CompactPacket, DecodedCapturesComeBackMemberForMember) {
    const auto dir = shared_dir();
    if (!dir) GTEST_SKIP() << "../shared is absent";
    const ProtocolEngine engine(loader_);
    std::size_t captures = 0, stored = 0;
    for (const auto& entry : std::filesystem::directory_iterator(*dir / "captures")) {
        const auto ext = entry.path().extension();
        if (ext != ".pcap" && ext != ".pcapng") continue;
        std::vector<NativeParsedPacket> records;
        try {
            NativePcapReader reader(entry.path().string());
            reader.open();
            std::size_t n = 0;
            // The first packets of each file are plenty; the largest hold tens of thousands.
            for (std::optional<RawPacket> r; n < 2000 && (r = reader.next_packet());) {
                const auto link = static_cast<std::int32_t>(r->link_type);
                const bool raw = n % 2 == 0;
                const int mode = static_cast<int>(n++ % 3);
                NativeParsedPacket p = engine.parse_packet_struct(r->data, r->caplen, link, raw, mode);
                p.timestamp = r->timestamp;
                p.caplen = r->caplen;
                p.wirelen = r->wirelen;
                if (p.has_udp) p.raw_frame.assign(r->data, r->data + r->caplen);
                records.push_back(std::move(p));
                std::vector<std::uint8_t> bytes(r->data, r->data + r->caplen);
                for (std::size_t cut : {bytes.size() / 2, std::size_t{14}, std::size_t{34}, bytes.size() - 1}) {
                    if (cut >= bytes.size()) continue;
                    records.push_back(engine.parse_packet_struct(bytes.data(), cut, link, raw, mode));
                }
                for (std::size_t i = 12; i < bytes.size(); i += 7) bytes[i] ^= 0xA5;
                records.push_back(engine.parse_packet_struct(bytes.data(), bytes.size(), link, raw, mode));
            }
        } catch (const std::exception&) {
            // A capture the reader refuses, or stops in, gives what it gave.
        }
        if (records.empty()) continue;
        ++captures;
        stored += records.size();
        expect_round_trip(records, entry.path().filename().string());
    }
    EXPECT_GT(captures, 10u);
    EXPECT_GT(stored, 1000u);
}

// Records a decoder never writes, as Python may build them: texts that are
// not the canonical spelling of an address, layers filled with their flag
// clear, extreme numbers, a NaN time, definition-only layers.
TEST_F(CompactPacket, OddRecordsComeBackAsTheyWere) {
    std::vector<NativeParsedPacket> records;
    const char* ipv4_texts[] = {"10.0.0.1", "010.0.0.1", "10.0.0.01", "256.1.1.1", "1.2.3", "1.2.3.4.5", "",
                                "1.2.3.4 ", "0.0.0.0", "255.255.255.255", "2001:db8::1"};
    const char* ipv6_texts[] = {"2001:db8::1",   "2001:DB8::1", "2001:db8:0:0:0:0:0:1", "::ffff:1.2.3.4", "::",
                                "::1",           "fe80::1%eth0", "1.2.3.4",             "2001:db8::1:0:0:1",
                                "2001:0db8::1"};
    const char* mac_texts[] = {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee",
                               "00:00:00:00:00:00", "aa:bb:cc:dd:ee:ff:00"};
    for (const char* t : ipv4_texts) {
        NativeParsedPacket p = make_packet({.src = t, .dst = "192.0.2.1"});
        p.arp.sender_ip = t;
        p.dhcp.giaddr = t;
        records.push_back(p);
    }
    for (const char* t : ipv6_texts) records.push_back(make_packet({.src = t, .dst = "::2", .ipv6 = true}));
    for (const char* t : mac_texts) {
        NativeParsedPacket p = make_packet({});
        p.has_eth = true;
        p.eth.src = p.arp.target_mac = t;
        records.push_back(p);
    }
    NativeParsedPacket with_nul = make_packet({});
    with_nul.ip.src = std::string("1.2.3.4\0x", 9);
    records.push_back(with_nul);

    NativeParsedPacket odd;  // no flags, yet members away from their defaults
    odd.timestamp = std::nan("");
    odd.tcp.sport = std::numeric_limits<std::int64_t>::min();
    odd.tcp.seq = std::numeric_limits<std::int64_t>::max();
    odd.ip.version = -1;
    odd.tls.content_type = 0;
    odd.quic.is_long_header = false;
    odd.quic.crypto_fragments = {{std::numeric_limits<std::uint64_t>::max(), "x"}, {0, ""}};
    odd.gre.has_key = true;
    odd.dns.queries = {"q"};  // only a list set
    odd.sll.addr = "x";       // only a text set
    odd.eth.dst = "aa:bb:cc:dd:ee:ff";
    odd.flow_index = 9;
    odd.tls_bytes_consumed = -3;
    odd.raw_data = std::string("\0\1", 2);
    odd.extra_layers["demo"] = FieldMap{{"none", std::monostate{}},
                                        {"n", std::int64_t{-5}},
                                        {"u", std::numeric_limits<std::uint64_t>::max()},
                                        {"d", -2.5},
                                        {"s", std::string("t")},
                                        {"b", std::vector<std::uint8_t>{0, 255}},
                                        {"i", std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 1}},
                                        {"l", std::vector<std::string>{"a", ""}}};
    odd.extra_layers["empty"] = FieldMap{};
    records.push_back(odd);
    NativeParsedPacket flags_only;  // flags set, layers at their defaults
    flags_only.has_quic = flags_only.has_tls = flags_only.has_mpls = true;
    flags_only.timestamp = -0.0;
    records.push_back(flags_only);
    records.emplace_back();
    expect_round_trip(records, "odd records");
}

// A copy holds both forms of its own: the full records as they were
// changed, the others decoded alike, none of them shared.
TEST_F(CompactPacket, CopiesCarryBothForms) {
    PacketList list;
    for (int i = 0; i < 3; ++i) list.append(make_packet({.ts = double(i), .app_len = 5 * i}), true, i);
    list[1].tcp.win = 77;  // Python's change to the stored packet
    PacketList copy(list);
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_TRUE(copy.is_materialised(1));
    EXPECT_FALSE(copy.is_materialised(0));
    NativeParsedPacket scratch;
    EXPECT_EQ(copy.get(1, scratch).tcp.win, 77);
    EXPECT_NE(&copy[1], &list[1]);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(differences(copy[i], list[i]), "") << i;

    PacketList moved(std::move(copy));
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved[1].tcp.win, 77);
}

// A definition-only layer's fields reach Python as a dict in the map's own
// order, so a stored packet must give them back in that order, whatever
// history of growth and erasure the map had.
TEST_F(CompactPacket, DefinitionOnlyFieldsKeepTheirOrder) {
    auto names = [](const FieldMap& m) {
        std::vector<std::string> out;
        for (const auto& [name, value] : m) out.push_back(name);
        return out;
    };
    NativeParsedPacket p = make_packet({});
    FieldMap& grown = p.extra_layers["grown"];
    for (int i = 0; i < 40; ++i) grown["field_" + std::to_string(i)] = std::int64_t{i};
    for (int i = 0; i < 40; i += 3) grown.erase("field_" + std::to_string(i));
    FieldMap& small = p.extra_layers["small"];
    for (const char* n : {"type", "length", "value", "flags"}) small[n] = std::string(n);
    p.extra_layers["reserved"].reserve(100);
    p.extra_layers["reserved"]["only"] = std::int64_t{1};

    PacketList list;
    list.append(p, true, 0);
    list.append(p, false, 1);  // a second form, decoded into the same scratch
    NativeParsedPacket scratch;
    for (std::size_t i : {0u, 1u, 0u}) {
        const NativeParsedPacket& back = list.get(i, scratch);
        for (const auto& [layer, fields] : p.extra_layers)
            EXPECT_EQ(names(back.extra_layers.at(layer)), names(fields)) << layer << " (decoded " << i << ")";
    }
    for (const auto& [layer, fields] : p.extra_layers)
        EXPECT_EQ(names(list[1].extra_layers.at(layer)), names(fields)) << layer << " (full)";
}

namespace {

template <class F, class... M>
void apply_each(F& f, M&... m) {
    (f(m), ...);
}

// f(member) for every member of a layer record, in declaration order.
#define EACH_MEMBER(...)          \
    {                             \
        auto& [__VA_ARGS__] = r;  \
        apply_each(f, __VA_ARGS__); \
    }
template <class T, class F>
void each_member(T& r, F&& f) {
    constexpr std::size_t n = std::tuple_size_v<decltype(fields(std::as_const(r)))>;
    if constexpr (n == 2) EACH_MEMBER(a, b)
    else if constexpr (n == 3) EACH_MEMBER(a, b, c)
    else if constexpr (n == 4) EACH_MEMBER(a, b, c, d)
    else if constexpr (n == 5) EACH_MEMBER(a, b, c, d, e)
    else if constexpr (n == 7) EACH_MEMBER(a, b, c, d, e, g, h)
    else if constexpr (n == 8) EACH_MEMBER(a, b, c, d, e, g, h, i)
    else if constexpr (n == 9) EACH_MEMBER(a, b, c, d, e, g, h, i, j)
    else if constexpr (n == 10) EACH_MEMBER(a, b, c, d, e, g, h, i, j, k)
    else if constexpr (n == 12) EACH_MEMBER(a, b, c, d, e, g, h, i, j, k, l, m)
    else {
        static_assert(n == 16);
        EACH_MEMBER(a, b, c, d, e, g, h, i, j, k, l, m, o, q, s, t)
    }
}
#undef EACH_MEMBER

template <class T>
constexpr bool is_container = !std::is_arithmetic_v<T>;

// Every scalar at the value that takes the most bytes in a form, every text
// a canonical IPv6 address (the longest stored address where one belongs,
// a text elsewhere), every list one item long.
struct Maximal {
    int serial = 0x1000;  // no text repeats, so none shrinks to a book reference
    void operator()(std::int64_t& v) { v = std::numeric_limits<std::int64_t>::min(); }
    void operator()(bool& v) { v = true; }
    void operator()(std::string& s) {
        char text[48];
        std::snprintf(text, sizeof text, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:%x", serial++);
        s = text;
    }
    void operator()(std::vector<std::uint8_t>& v) { v = {0xff}; }
    void operator()(std::vector<std::int64_t>& v) { v = {std::numeric_limits<std::int64_t>::min()}; }
    void operator()(std::vector<std::string>& v) { v = {"x"}; }
    void operator()(std::vector<CryptoFragment>& v) { v = {{std::numeric_limits<std::uint64_t>::max(), "x"}}; }
};

// A container member `n` long (for a list: its first item), which no
// address spelling matches.
struct Long {
    std::size_t n;
    std::string text() const {
        std::string s(n, 'a');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
        return s;
    }
    template <class T>
    void operator()(T&) {}
    void operator()(std::string& s) { s = text(); }
    void operator()(std::vector<std::uint8_t>& v) { v.assign(n, 0xff); }
    void operator()(std::vector<std::int64_t>& v) { v.assign(n, std::numeric_limits<std::int64_t>::min()); }
    void operator()(std::vector<std::string>& v) { v = {text(), "y"}; }
    void operator()(std::vector<CryptoFragment>& v) {
        v = {{std::numeric_limits<std::uint64_t>::max(), text()}, {std::numeric_limits<std::uint64_t>::max(), "z"}};
    }
};

// A record with every layer filled by Maximal, its flags all `present`,
// and the members outside the layers at their longest too.
NativeParsedPacket maximal_record(bool present) {
    NativeParsedPacket p;
    Maximal max;
    for_layers(p, [&](auto& layer, bool& has) {
        each_member(layer, max);
        has = present;
    });
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    p.timestamp = -1e300;
    for (std::int64_t* v : {&p.link_layer_type, &p.caplen, &p.wirelen, &p.ip_len, &p.trans_len, &p.app_len,
                            &p.flow_index, &p.tls_bytes_consumed})
        *v = lowest;
    p.raw_data = "r";
    p.payload = "p";
    p.raw_frame = {1};
    return p;
}

struct Stored {
    std::unique_ptr<std::uint8_t[]> bytes;  // exactly the form, so reading past it is caught
    std::size_t size = 0;
};

// Encodes `p` after the `used` bytes of a buffer with `spare` bytes left,
// checks that those bytes survive, and gives the form alone.
Stored encode_into(const NativeParsedPacket& p, const CompactOverrides& o, AddressBook& book, std::size_t used,
                   std::size_t spare) {
    FormBuffer out;
    if (used + spare != 0) {
        out.reserve(used + spare);
        std::memset(out.data(), 0xEE, used + spare);
        out.set_size(used);
    }
    FormBlobs blobs;
    encode_compact(p, o, layers_in_use(p), book, out, blobs);
    for (std::size_t i = 0; i < used; ++i)
        if (out.data()[i] != 0xEE) ADD_FAILURE() << "byte " << i << " before the form changed";
    Stored s;
    s.size = out.size() - used + blobs.size();
    s.bytes = std::make_unique<std::uint8_t[]>(s.size);
    std::memcpy(s.bytes.get(), out.data() + used, out.size() - used);
    blobs.copy_to(s.bytes.get() + out.size() - used);
    return s;
}

}  // namespace

// Every text, byte string and list member of every layer, from 1 to 300
// bytes long, among scalars that take their most bytes, and a definition-
// only layer's texts alike: written into a fresh buffer and into ones whose
// end falls anywhere near the form, each form gives back the record and
// ends where it was written to end.
TEST(CompactForm, LongMembersAmongMaximalScalarsStayInsideTheBuffer) {
    struct Buffer {
        std::size_t used, spare;
    } const buffers[] = {{0, 0}, {1000, 0}, {1000, 1}, {1000, 300}, {3, 650}};
    const CompactOverrides o{false, std::numeric_limits<std::int64_t>::min()};

    // (layer, member) of every container member.
    std::vector<std::pair<int, std::size_t>> targets;
    {
        NativeParsedPacket p;
        int li = 0;
        for_layers(p, [&](auto& layer, bool&) {
            std::size_t k = 0;
            each_member(layer, [&](auto& m) {
                if (is_container<std::remove_cvref_t<decltype(m)>>) targets.emplace_back(li, k);
                ++k;
            });
            ++li;
        });
    }
    ASSERT_GT(targets.size(), 30u);
    targets.emplace_back(-1, 0);  // the definition-only layers

    std::size_t forms = 0;
    for (std::size_t n = 1; n <= 300; ++n) {
        for (const auto& target : targets) {
            const int layer = target.first;  // not bindings: clang 14 cannot capture those
            const std::size_t member = target.second;
            NativeParsedPacket p = maximal_record(n % 2 == 0);  // odd: the layers kept without flags
            int li = 0;
            for_layers(p, [&](auto& l, bool&) {
                if (li++ != layer) return;
                std::size_t k = 0;
                each_member(l, [&](auto& m) {
                    if (k++ == member) Long{n}(m);
                });
            });
            if (layer < 0) {
                const std::string t = Long{n}.text();
                p.extra_layers[t] = FieldMap{{t, t},
                                             {"i", std::numeric_limits<std::int64_t>::min()},
                                             {"u", std::numeric_limits<std::uint64_t>::max()},
                                             {"l", std::vector<std::string>{t, t}},
                                             {"b", std::vector<std::uint8_t>(n, 0xff)}};
                p.extra_layers["after"] = FieldMap{{"i", std::numeric_limits<std::int64_t>::min()}};
            }
            NativeParsedPacket expected = p;
            expected.is_client_to_server = o.is_client_to_server;
            expected.packet_index = o.packet_index;
            for (const Buffer& b : buffers) {
                AddressBook book;
                const Stored s = encode_into(p, o, book, b.used, b.spare);
                NativeParsedPacket back;
                EXPECT_EQ(decode_compact(s.bytes.get(), book, back), s.bytes.get() + s.size);
                const std::string diff = differences(back, expected);
                ASSERT_EQ(diff, "") << "layer " << layer << " member " << member << ", " << n << " long, buffer "
                                    << b.used << "+" << b.spare;
                ++forms;
            }
        }
    }
    EXPECT_EQ(forms, 300 * targets.size() * std::size(buffers));
}

// The flow's address book keeps the first six texts of at most 45 bytes,
// and each repeat becomes a reference to its entry: texts at that edge,
// past it, and more of them than the book holds, over several packets.
TEST(CompactForm, AddressBookAtItsEdges) {
    const std::string longest_ipv6 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";  // 45, not canonical
    ASSERT_EQ(longest_ipv6.size(), AddressBook::kLongest);
    const std::string texts[] = {"10.0.0.1", std::string(44, '1'), longest_ipv6, std::string(46, '2'),
                                 "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "aa:bb:cc:dd:ee:ff", "10.0.0.2",
                                 "10.0.0.3", std::string(300, '3'), "", "10.0.0.1"};
    std::vector<NativeParsedPacket> records;
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < std::size(texts); ++i) {
            NativeParsedPacket p = make_packet({.src = texts[i], .dst = texts[(i + round) % std::size(texts)]});
            p.has_eth = true;
            p.eth.src = texts[(i + 3) % std::size(texts)];
            p.ip6.src = texts[(i + 4) % std::size(texts)];
            p.arp.sender_ip = p.dhcp.ciaddr = texts[i];
            records.push_back(p);
        }
    expect_round_trip(records, "address book");
}
