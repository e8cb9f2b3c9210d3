/*
 * Tests of ProtocolEngine's layer walk over packets described by YAML definitions: a YamlLoader is
 * filled from definition texts and a link table, and the engine walks the bytes starting from the
 * protocol mapped to link type 1. At each layer a registered fast parser may take bytes and name
 * the next protocol, and a slow filler may take the layer's field map into the packet. Otherwise
 * the map lands in extra_layers under the protocol's name. The last tests call parse_layer
 * directly on a TLS stream whose repeated records are merged into _tls_ keys.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/protocol_engine.hpp"
#include "engine/yaml_loader.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Fast = ProtocolEngine::FastResult;

// A loader filled from definition texts and an engine on it. The built-in
// fast parsers are removed so that each test registers exactly the ones it
// means; the fillers stay.
struct TestEngine {
    // Declared before engine so it is built first. The engine is constructed on this loader and
    // sees later changes to its protocols, as the table-change test shows.
    YamlLoader loader;
    ProtocolEngine engine{loader};

    // insert_or_assign lets a later text replace an earlier one of the same name; links maps a
    // link type number to the name of the first protocol.
    TestEngine(std::initializer_list<const char*> defs, std::map<std::int32_t, std::string> links) {
        for (const char* text : defs) {
            ProtocolDef def = loader.parse_protocol(YAML::Load(text));
            loader.protocols.insert_or_assign(def.name, std::move(def));
        }
        loader.link_types = std::move(links);
        // The built-in fillers are untouched, so the ethernet, ipv4, tcp and udp layers here still
        // set has_eth, has_ip, has_tcp and has_udp.
        engine.fast_parsers.clear();
    }

    // Starts at link type 1, the key each test maps in its link table; mode selects which
    // application layers run, as ApplicationLayerModes tabulates.
    NativeParsedPacket walk(const Bytes& b, std::int32_t mode = 0) const {
        return engine.parse_packet_struct(b.data(), b.size(), 1, false, mode);
    }
};

// Concatenates the parts in order; for example, the 14, 20, 20, 6 and 4 byte pieces of the full
// frame give 64 bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fourteen-byte header; ether_type 0x0800 leads to ipv4.
const char* kEthernet = R"(
name: ethernet
fields:
  - {name: dst, type: fixed, size: 6, format: mac}
  - {name: src, type: fixed, size: 6, format: mac}
  - {name: ether_type, type: fixed, size: 2}
next_protocol: {field: ether_type, mapping: {0x0800: ipv4}}
)";
// header_length is computed from the ihl nibble and serves as the header size, and total_length
// bounds the layer, which keeps the Ethernet padding out of the TCP extent.
const char* kIpv4 = R"(
name: ipv4
fields:
  - {name: vihl, type: bitfield, group_size: 1, fields: [{name: version, bits: 4}, {name: ihl, bits: 4}]}
  - {name: header_length, type: computed, expression: ihl * 4}
  - {name: tos, type: fixed, size: 1}
  - {name: total_length, type: fixed, size: 2}
  - {name: identification, type: fixed, size: 2}
  - {name: frag, type: bitfield, group_size: 2,
     fields: [{name: reserved, bits: 1}, {name: df, bits: 1}, {name: mf, bits: 1}, {name: fragment_offset, bits: 13}]}
  - {name: ttl, type: fixed, size: 1}
  - {name: protocol, type: fixed, size: 1}
  - {name: checksum, type: fixed, size: 2}
  - {name: src, type: fixed, size: 4, format: ipv4}
  - {name: dst, type: fixed, size: 4, format: ipv4}
header_size_field: header_length
total_length_field: total_length
next_protocol: {field: protocol, mapping: {6: tcp}}
)";
// data_offset is the high nibble of the offset byte; header_length turns it into bytes, 5 * 4 = 20
// for kTcpHeader.
const char* kTcp = R"(
name: tcp
fields:
  - {name: src_port, type: fixed, size: 2}
  - {name: dst_port, type: fixed, size: 2}
  - {name: seq, type: fixed, size: 4}
  - {name: ack_num, type: fixed, size: 4}
  - {name: off, type: bitfield, group_size: 1, fields: [{name: data_offset, bits: 4}]}
  - {name: flags, type: fixed, size: 1}
  - {name: window, type: fixed, size: 2}
  - {name: checksum, type: fixed, size: 2}
  - {name: urgent_pointer, type: fixed, size: 2}
  - {name: header_length, type: computed, expression: data_offset * 4}
header_size_field: header_length
)";

// Destination 02:00:00:00:00:01, source 02:00:00:00:00:02, ether_type 0x0800.
const Bytes kEthHeader = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
// IPv4, total length 46: a TCP header and 6 payload bytes; then 4 bytes of
// Ethernet padding.
const Bytes kIpHeader = {0x45, 0, 0, 46, 0x12, 0x34, 0x40, 0x00, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
// Source port 0x9c40 (40000), destination port 0x01bb (443), data offset nibble 5 giving a 20-byte
// header, flags byte 0x18.
const Bytes kTcpHeader = {0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 2, 0x50, 0x18, 0x02, 0x00, 0, 0, 0, 0};
const Bytes kPayload = {'p', 'a', 'y', 'l', 'o', 'd'};
// Lies past the IPv4 total length of 46, so only raw_data should include it.
const Bytes kPadding = {0, 0, 0, 0};

TEST(RecordWalk, EngineRegistersTheFillersUnderTheirNames) {
    YamlLoader loader;
    // An engine on an empty loader still has exactly these 22 filler names, no more and no fewer.
    const ProtocolEngine engine(loader);
    std::set<std::string> names;
    for (const auto& [name, filler] : engine.slow_fillers) names.insert(name);
    const std::set<std::string> expected = {
        "ethernet", "ipv4", "ipv6", "tcp", "udp", "dns", "arp", "icmp", "icmpv6", "vlan", "linux_sll",
        "linux_sll2", "gre", "vxlan", "mpls", "tls_stream", "tls_record", "tls_handshake", "tls_client_hello",
        "tls_server_hello", "tls_certificate", "quic"};
    EXPECT_EQ(names, expected);

    // The five TLS layers park their maps; the stream filler does not.
    for (const char* name : {"tls_record", "tls_handshake", "tls_client_hello", "tls_server_hello",
                             "tls_certificate", "tls_stream"}) {
        // Each TLS filler gets a fresh one-entry map and stash, so the checks see only what that
        // filler did.
        NativeParsedPacket pkt;
        FieldMap fields{{"x", std::int64_t{1}}};
        bool stashed = false;
        TlsStash stash;
        const std::string proto = name;
        ProtocolEngine::SlowFillContext ctx{&pkt, &fields, nullptr, 0, 0, &stashed, &stash, &proto};
        engine.slow_fillers.at(name)(ctx);
        // Every TLS layer but tls_stream reports itself stashed and leaves exactly one stash entry
        // under its protocol name.
        EXPECT_EQ(stashed, proto != "tls_stream") << name;
        EXPECT_EQ(stash.count(proto), stashed ? 1u : 0u) << name;
    }
}

TEST(RecordWalk, GenericLayersGoThroughTheirFillers) {
    const TestEngine t({kEthernet, kIpv4, kTcp}, {{1, "ethernet"}});
    const Bytes frame = cat({kEthHeader, kIpHeader, kTcpHeader, kPayload, kPadding});
    // Called directly with true as the fourth argument, unlike walk, and with mode 0.
    const NativeParsedPacket pkt = t.engine.parse_packet_struct(frame.data(), frame.size(), 1, true, 0);
    EXPECT_TRUE(pkt.has_eth && pkt.has_ip && pkt.has_tcp);
    // All three layers went to their fillers, so no map was left for extra_layers.
    EXPECT_TRUE(pkt.extra_layers.empty());
    EXPECT_EQ(pkt.eth.src, "02:00:00:00:00:02");
    EXPECT_EQ(pkt.ip.src, "10.0.0.1");
    // The frag bytes 0x40 0x00 give reserved 0, df 1, mf 0; the three flag bits 010 read as 2.
    EXPECT_EQ(pkt.ip.flags, 2);
    EXPECT_EQ(pkt.ip_len, 46);
    EXPECT_EQ(pkt.tcp.dport, 443);
    EXPECT_EQ(pkt.payload, std::string(kPayload.begin(), kPayload.end()));
    EXPECT_EQ(pkt.app_len, 6);
    // 26 = 46 total length minus the 20-byte IP header, i.e. the 20-byte TCP header plus 6 payload
    // bytes; the padding is excluded.
    EXPECT_EQ(pkt.trans_len, 26);
    // raw_data keeps the whole 64-byte frame, padding included.
    EXPECT_EQ(pkt.raw_data.size(), frame.size());
}

// A one-byte layer "b" whose next protocol is `next` (none when empty).
std::string one_byte(const std::string& name, const std::string& next) {
    std::string text = "name: " + name + "\nfields: [{name: b, type: fixed, size: 1}]\n";
    // A default next protocol applies whatever the field values are.
    if (!next.empty()) text += "next_protocol: {default: " + next + "}\n";
    return text;
}

TEST(RecordWalk, FastParsersAcceptDeclineOrHandTheBytesOn) {
    // Seven bytes are walked: a takes byte 0, fast takes two, zero takes none and names declines,
    // declines falls back to its definition for byte 3, and rest gets the last three.
    const std::string a = one_byte("a", "fast"), rest = "name: rest\nfields: [{name: data, type: rest}]\n";
    const std::string declines = one_byte("declines", "rest");
    const TestEngine t({a.c_str(), rest.c_str(), declines.c_str()}, {{1, "a"}});
    auto& fast = const_cast<ProtocolEngine&>(t.engine).fast_parsers;
    std::vector<std::size_t> seen;
    // takes two bytes, then hands the same bytes on without a header
    fast["fast"] = [&](const std::uint8_t*, std::size_t len, std::size_t limit, NativeParsedPacket&) {
        // len is 6 here, the seven bytes minus the one a consumed; with no length bound in force,
        // limit equals len.
        seen.push_back(len);
        EXPECT_EQ(len, limit);
        // Fast{consumed, next, clamp}: two bytes taken, and the walk goes on at zero without a map
        // for this layer.
        return Fast{2, "zero", false};
    };
    fast["zero"] = [&](const std::uint8_t* d, std::size_t len, std::size_t, NativeParsedPacket&) {
        seen.push_back(len);
        // zero sees the bytes after fast's two, so the first is 3.
        EXPECT_EQ(d[0], 3);
        // Zero consumed with a next name hands the same four bytes on to declines.
        return Fast{0, "declines", false};
    };
    fast["declines"] = [&](const std::uint8_t*, std::size_t len, std::size_t, NativeParsedPacket&) {
        seen.push_back(len);
        // A default Fast declines, so declines is parsed from its definition.
        return Fast{};
    };
    const NativeParsedPacket pkt = t.walk({0, 1, 2, 3, 4, 5, 6});
    // The parsers saw 6, 4 and 4 bytes; the repeated 4 shows that a zero-byte hand-off does not
    // advance.
    EXPECT_EQ(seen, (std::vector<std::size_t>{6, 4, 4}));
    // "declines" came from its definition; "rest" got what was left
    EXPECT_EQ(field_as_i64(pkt.extra_layers.at("declines"), "b"), 3);
    EXPECT_EQ(std::get<Bytes>(pkt.extra_layers.at("rest").at("data")), (Bytes{4, 5, 6}));
    EXPECT_EQ(pkt.extra_layers.count("fast") + pkt.extra_layers.count("zero"), 0u);
}

// The walk resolves each name once and keeps what it found; every change to
// the tables or the definitions between two walks still applies to the next.
TEST(RecordWalk, TablesAndDefinitionsChangedBetweenWalksApply) {
    // a leads to b, b leads to c, and c starts out undefined.
    const std::string a = one_byte("a", "b"), b = one_byte("b", "c");
    TestEngine t({a.c_str(), b.c_str()}, {{1, "a"}});
    auto& fast = t.engine.fast_parsers;
    auto& fillers = t.engine.slow_fillers;
    auto layers = [&t] {
        std::string names;
        for (const auto& [name, fields] : t.walk({1, 2, 3, 4}).extra_layers)
            names += name + (fields.empty() ? "- " : " ");
        return names;
    };
    auto define = [&t](const std::string& text) {
        ProtocolDef def = t.loader.parse_protocol(YAML::Load(text));
        t.loader.protocols.insert_or_assign(def.name, std::move(def));
    };
    ASSERT_EQ(layers(), "a b c- ");  // "c" has no definition: an empty entry

    int calls = 0;
    fast["b"] = [&calls](const std::uint8_t*, std::size_t, std::size_t, NativeParsedPacket&) {
        ++calls;
        // Takes one byte and names no next protocol, so the walk ends at b and b leaves no map.
        return Fast{1, "", false};
    };
    // calls is now 1; the walk used the newly inserted parser.
    EXPECT_EQ(layers(), "a ");
    // Replaced in place through a reference kept from before the walk.
    auto& kept = fast.at("b");
    EXPECT_EQ(layers(), "a ");
    // Assigning through the kept reference swaps the function stored in the table, and the next
    // walk calls the new one.
    kept = [&calls](const std::uint8_t*, std::size_t, std::size_t, NativeParsedPacket&) {
        calls += 10;
        return Fast{};  // declines: "b" comes from its definition again
    };
    EXPECT_EQ(layers(), "a b c- ");
    // 1 + 1 from the two walks with the first parser, plus 10 from this walk.
    EXPECT_EQ(calls, 12);
    fast.erase("b");
    // Erased: no parser runs and calls stays 12.
    EXPECT_EQ(layers(), "a b c- ");
    EXPECT_EQ(calls, 12);

    fillers["b"] = [&calls](ProtocolEngine::SlowFillContext&) { calls += 100; };
    // The filler takes b's map, so b is absent, yet the walk still continues to c; 12 + 100 = 112.
    EXPECT_EQ(layers(), "a c- ");
    EXPECT_EQ(calls, 112);
    // Removes every filler, the built-in ones included; none of these layers needs one.
    fillers.clear();

    define(one_byte("c", ""));  // a name gains a definition
    // c is now a one-byte layer with a field, so it has no '-' mark.
    EXPECT_EQ(layers(), "a b c ");
    define(one_byte("a", "c"));  // a definition replaced in place
    // a now leads straight to c, skipping b.
    EXPECT_EQ(layers(), "a c ");
}

TEST(RecordWalk, ClampToIpLenLimitsTheLaterLayers) {
    const std::string rest = "name: rest\nfields: [{name: data, type: rest}]\n";
    // Each case gives the ip_len set by the fast parser, its clamp flag, and the size rest should
    // get from ten bytes. With clamp, 6 limits the later layers to 6 - 2 = 4 bytes; without clamp,
    // or when ip_len is 100 (past the data) or -1, rest gets all 10 - 2 = 8.
    for (const auto& [ip_len, clamp, expected] :
         {std::tuple{std::int64_t{6}, true, std::size_t{4}}, std::tuple{std::int64_t{6}, false, std::size_t{8}},
          std::tuple{std::int64_t{100}, true, std::size_t{8}}, std::tuple{std::int64_t{-1}, true, std::size_t{8}}}) {
        // A fresh engine for each case, so no parser from an earlier case remains; ip has no
        // definition and is handled only by its fast parser.
        const TestEngine t({rest.c_str()}, {{1, "ip"}});
        const_cast<ProtocolEngine&>(t.engine).fast_parsers["ip"] =
            [ip_len = ip_len, clamp = clamp](const std::uint8_t*, std::size_t, std::size_t, NativeParsedPacket& p) {
                p.ip_len = ip_len;
                return Fast{2, "rest", clamp};
            };
        const NativeParsedPacket pkt = t.walk(Bytes(10, 7));
        EXPECT_EQ(std::get<Bytes>(pkt.extra_layers.at("rest").at("data")).size(), expected) << ip_len << clamp;
    }
}

TEST(RecordWalk, FillerGetsTheCappedExtentAndRunsWithoutDefinition) {
    const char* capped = R"(
name: capped
fields: [{name: len, type: fixed, size: 1}, {name: pad, type: fixed, size: 2}]
total_length_field: len
next_protocol: {default: nodef}
)";
    const TestEngine t({capped}, {{1, "capped"}});
    struct Call {
        std::string proto;
        std::uint64_t consumed, remaining;
        std::size_t fields;
    };
    std::vector<Call> calls;
    // Records what each filler is given, taking the field count at the time of the call.
    auto record = [&calls](ProtocolEngine::SlowFillContext& c) {
        calls.push_back({*c.protocol, c.consumed, c.remaining, c.fields->size()});
    };
    auto& fillers = const_cast<ProtocolEngine&>(t.engine).slow_fillers;
    fillers["capped"] = record;
    fillers["nodef"] = record;
    // len = 5 caps the layer at 5 of the 8 bytes; len and pad take 3, leaving 2 for nodef.
    const NativeParsedPacket pkt = t.walk({5, 0, 0, 9, 9, 9, 9, 9});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].proto, "capped");
    EXPECT_EQ(calls[0].consumed, 3u);
    EXPECT_EQ(calls[0].remaining, 5u);  // capped from 8 by "len"
    EXPECT_EQ(calls[0].fields, 2u);
    EXPECT_EQ(calls[1].proto, "nodef");
    // nodef's remaining is the 2 bytes left inside the capped extent, not the 5 bytes to the end
    // of the data.
    EXPECT_EQ(calls[1].remaining, 2u);
    // With no definition the filler still runs, on an empty map.
    EXPECT_EQ(calls[1].fields, 0u);
    // Both layers went to fillers, so nothing lands in extra_layers.
    EXPECT_TRUE(pkt.extra_layers.empty());
}

TEST(RecordWalk, ExtraLayersKeepTheLastLayerOfAName) {
    const std::string a = one_byte("a", "b"), b = one_byte("b", "a2");
    // a2 closes the cycle back to a.
    const std::string a2 = "name: a2\nfields: [{name: b, type: fixed, size: 1}]\nnext_protocol: {default: a}\n";
    const TestEngine t({a.c_str(), b.c_str(), a2.c_str()}, {{1, "a"}});
    // a b a2 a b a2 a: the fifth layer "b" replaces the second
    NativeParsedPacket pkt = t.walk({1, 2, 3, 4, 5, 6, 7});
    // Layer 7 is the third a, holding byte 7; b's last is layer 5 and a2's is layer 6.
    EXPECT_EQ(field_as_i64(pkt.extra_layers.at("a"), "b"), 7);
    EXPECT_EQ(field_as_i64(pkt.extra_layers.at("b"), "b"), 5);
    EXPECT_EQ(field_as_i64(pkt.extra_layers.at("a2"), "b"), 6);

    // a protocol without definition or filler ends the walk with an empty entry
    const std::string to_unknown = one_byte("u", "unknown");
    const TestEngine u({to_unknown.c_str()}, {{1, "u"}});
    pkt = u.walk({1, 2, 3});
    ASSERT_EQ(pkt.extra_layers.count("unknown"), 1u);
    EXPECT_TRUE(pkt.extra_layers.at("unknown").empty());
    // Only u and unknown are present; the empty entry is the last one.
    EXPECT_EQ(pkt.extra_layers.size(), 2u);
}

TEST(RecordWalk, SixteenLayersAtMost) {
    const std::string loop = one_byte("loop", "loop");
    // loop leads to itself one byte at a time, so without a cap it would run over all 40 bytes.
    const TestEngine t({loop.c_str()}, {{1, "loop"}});
    int calls = 0;
    const_cast<ProtocolEngine&>(t.engine).slow_fillers["loop"] = [&calls](ProtocolEngine::SlowFillContext&) {
        ++calls;
    };
    t.walk(Bytes(40, 1));
    // The walk stops after 16 layers, each handed to the filler.
    EXPECT_EQ(calls, 16);
}

// udp (a transport) -> dns (fast) -> after_dns (definition) ; and
// udp -> tls_stream, which mode 1 skips even with a fast parser entry.
TEST(RecordWalk, ApplicationLayerModes) {
    // pre takes one byte, so udp is not the first layer.
    const char* pre = "name: pre\nfields: [{name: b, type: fixed, size: 1}]\nnext_protocol: {default: udp}\n";
    // The destination port picks the application layer: 53 dns, 443 tls_stream, 9 plain.
    const char* udp = R"(
name: udp
fields: [{name: src_port, type: fixed, size: 2}, {name: dst_port, type: fixed, size: 2}]
next_protocol: {field: dst_port, mapping: {53: dns, 443: tls_stream, 9: plain}}
)";
    const std::string after_dns = one_byte("after_dns", "");
    const std::string plain = one_byte("plain", "");
    const TestEngine t({pre, udp, after_dns.c_str(), plain.c_str()}, {{1, "pre"}});
    auto& fast = const_cast<ProtocolEngine&>(t.engine).fast_parsers;
    // dns is handled only by this fast parser, which names after_dns so the cases can check
    // whether layers after an application layer still run.
    fast["dns"] = [](const std::uint8_t*, std::size_t, std::size_t, NativeParsedPacket& p) {
        p.has_dns = true;
        return Fast{1, "after_dns", false};
    };
    fast["tls_stream"] = [](const std::uint8_t*, std::size_t, std::size_t, NativeParsedPacket& p) {
        p.has_tls = true;
        return Fast{1, "", false};
    };

    struct Case {
        std::int32_t mode;
        int port;
        bool dns, after_dns, tls, plain;
    };
    // Modes 0 and -1 run every application layer reached. In these cases mode 1 keeps dns but
    // drops after_dns, tls_stream and plain, mode 2 drops dns, and mode 3 still runs tls_stream.
    const Case cases[] = {
        {0, 53, true, true, false, false}, {1, 53, true, false, false, false}, {2, 53, false, false, false, false},
        {0, 443, false, false, true, false}, {1, 443, false, false, false, false}, {3, 443, false, false, true, false},
        {0, 9, false, false, false, true}, {1, 9, false, false, false, false}, {-1, 9, false, false, false, true},
    };
    for (const Case& c : cases) {
        // The bytes are pre's byte, udp src_port 1, dst_port from the case, then three bytes for
        // the application layer.
        const NativeParsedPacket pkt = t.walk({0, 0, 1, static_cast<std::uint8_t>(c.port >> 8),
                                               static_cast<std::uint8_t>(c.port), 7, 7, 7}, c.mode);
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " port " << c.port);
        EXPECT_EQ(pkt.extra_layers.count("pre"), 1u);  // before the transport: never affected
        // Set by the built-in udp filler, which the fixture keeps.
        EXPECT_TRUE(pkt.has_udp);
        EXPECT_EQ(pkt.has_dns, c.dns);
        EXPECT_EQ(pkt.extra_layers.count("after_dns"), c.after_dns ? 1u : 0u);
        EXPECT_EQ(pkt.has_tls, c.tls);
        EXPECT_EQ(pkt.extra_layers.count("plain"), c.plain ? 1u : 0u);
    }
}

TEST(RecordWalk, ThrowingParserOrFillerPropagates) {
    const std::string a = one_byte("a", "boom");
    const TestEngine t({a.c_str()}, {{1, "a"}});
    auto& engine = const_cast<ProtocolEngine&>(t.engine);
    // The filler for boom runs after a is parsed, and its exception escapes walk with its own
    // type.
    engine.slow_fillers["boom"] = [](ProtocolEngine::SlowFillContext&) { throw std::runtime_error("filler"); };
    EXPECT_THROW(t.walk({1, 2}), std::runtime_error);
    // Now the fast parser of the first layer throws, and that exception escapes walk too.
    engine.fast_parsers["a"] = [](const std::uint8_t*, std::size_t, std::size_t, NativeParsedPacket&) -> Fast {
        throw std::length_error("fast");
    };
    EXPECT_THROW(t.walk({1, 2}), std::length_error);
}

// One field repeats tls_record over the data; merge: tls folds the records' results into _tls_
// keys instead of keeping records.
const char* kTlsStream = R"(
name: tls_stream
fields: [{name: records, type: repeat, sub_protocol: tls_record, merge: tls}]
)";
// Five header bytes: type, two version bytes and a two-byte length.
const char* kTlsRecord = R"(
name: tls_record
fields:
  - {name: content_type, type: fixed, size: 1}
  - {name: version_major, type: fixed, size: 1}
  - {name: version_minor, type: fixed, size: 1}
  - {name: record_length, type: fixed, size: 2}
)";

// Builds one record: type, version bytes 3 3, big-endian length n, then n fill bytes, 5 + n bytes
// in all.
Bytes record(std::uint8_t type, std::size_t n, std::uint8_t fill = 0) {
    Bytes r = {type, 3, 3, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    r.resize(5 + n, fill);
    return r;
}

TEST(TlsRecordWalk, TakesWholeRecordsUpToTheFirstBadOne) {
    const TestEngine t({kTlsStream, kTlsRecord}, {});
    struct Case {
        const char* label;
        Bytes data;
        std::uint64_t consumed;
        std::int64_t content_type;  // -1: nothing merged
    };
    // 15 bytes: a 5-byte header and 10 body bytes.
    const Bytes first = record(23, 10);
    // two_whole takes 15 + 7 = 22. second_cut_short claims 9 body bytes but holds 1, and
    // second_too_long claims 16641, one past the 16640 that largest shows is accepted, so both
    // stop after the first record at 15, as do four trailing bytes. Text and content types 19 and
    // 24 are rejected from the start. The merged content_type is the first record's, 23 even when
    // 21 follows.
    const Case cases[] = {
        {"two_whole", cat({first, record(21, 2)}), 22, 23},
        {"second_cut_short", cat({first, Bytes{23, 3, 3, 0, 9, 1}}), 15, 23},
        {"second_too_long", cat({first, record(23, 16641)}), 15, 23},
        {"largest", record(23, 16640), 16645, 23},
        {"trailing_four_bytes", cat({first, Bytes{23, 3, 3, 0}}), 15, 23},
        {"plain_text", Bytes{'G', 'E', 'T', ' ', '/', ' '}, 0, -1},
        {"four_bytes", Bytes{23, 3, 3, 0}, 0, -1},
        {"content_type_19", record(19, 1), 0, -1},
        {"content_type_24", record(24, 1), 0, -1},
    };
    for (const Case& c : cases) {
        const LayerResult r = t.engine.parse_layer("tls_stream", c.data.data(), c.data.size(), c.data.data(),
                                                   c.data.size());
        EXPECT_EQ(r.consumed, c.consumed) << c.label;
        // The repeat field itself is replaced by the merged keys.
        EXPECT_EQ(r.fields.count("records"), 0u) << c.label;
        if (c.content_type < 0) {
            EXPECT_TRUE(r.fields.empty()) << c.label;
        } else {
            // The marker says merged keys are present.
            EXPECT_EQ(field_as_i64(r.fields, "_tls_repeat_merged"), 1) << c.label;
            EXPECT_EQ(field_as_i64(r.fields, "_tls_content_type"), c.content_type) << c.label;
        }
    }
}

TEST(TlsRecordWalk, NothingMergedWhenNoRecordDecodesTls) {
    // sub_protocol names no definition.
    const TestEngine t({"name: tls_stream\nfields: [{name: r, type: repeat, sub_protocol: undefined, merge: tls}]\n"},
                       {});
    const Bytes data = record(23, 10);
    const LayerResult r = t.engine.parse_layer("tls_stream", data.data(), data.size(), data.data(), data.size());
    // The record is still taken whole by its length, but it gave no TLS data, so neither keys nor
    // the marker are added.
    EXPECT_EQ(r.consumed, data.size());
    EXPECT_TRUE(r.fields.empty());
}

TEST(TlsRecordWalk, HandshakeRecordIsRebuiltOncePerWholeMessage) {
    // Records now continue into tls_handshake, one message per rebuilt record.
    const std::string to_handshake = std::string(kTlsRecord) + "next_protocol: {default: tls_handshake}\n";
    const char* handshake = R"(
name: tls_handshake
fields: [{name: handshake_type, type: fixed, size: 1}, {name: length, type: fixed, size: 3}]
)";
    const TestEngine t({kTlsStream, to_handshake.c_str(), handshake}, {});
    // three messages (types 2, 11, 14 with bodies of 3, 1 and 0 bytes), then
    // a message header claiming more than the body holds
    const Bytes body = {2, 0, 0, 3, 9, 9, 9, 11, 0, 0, 1, 8, 14, 0, 0, 0, 20, 0, 0, 9, 1};
    // Handshake record, version bytes 3 1, length 21, the body size.
    Bytes rec = {22, 3, 1, 0, static_cast<std::uint8_t>(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    const LayerResult r = t.engine.parse_layer("tls_stream", rec.data(), rec.size(), rec.data(), rec.size());
    // All 26 bytes are consumed although the last message was dropped.
    EXPECT_EQ(r.consumed, rec.size());
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(r.fields.at("_tls_handshake_types")),
              (std::vector<std::int64_t>{2, 11, 14}));
    // The type of the last whole message.
    EXPECT_EQ(field_as_i64(r.fields, "_tls_handshake_type"), 14);
    // each rebuilt record's length is its message's size; the first wins
    EXPECT_EQ(field_as_i64(r.fields, "_tls_record_length"), 7);
    EXPECT_EQ(std::get<std::string>(r.fields.at("_tls_version")), "3.1");
    EXPECT_EQ(field_as_i64(r.fields, "_tls_content_type"), 22);
}

}  // namespace
