/*
 * Tests of the TLS helpers used around the walk. stash_tls_layer moves a TLS layer's field map
 * into a TlsStash, and build_tls_info turns the stashed maps into pkt.tls. merge_tls_info folds
 * one record's NativeTLSInfo into an accumulator, store_merged_tls_keys writes the accumulator
 * back as tls_key entries, and fill_tls_from_merged reads those entries into a packet. Most cases
 * check which value types and ranges a key accepts and that a rejected value leaves the earlier
 * one in place.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tls_merge.hpp"
#include "engine/tls_records.hpp"

namespace {

using P = NativeParsedPacket;
using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

TEST(TlsStash, MovesTheLayerMapUnderItsNameAndReplacesAnEarlierOne) {
    P pkt;
    bool stashed = false;
    TlsStash stash;
    std::string name = "tls_record";
    FieldMap first{{"content_type", std::int64_t{22}}};
    ProtocolEngine::SlowFillContext ctx{&pkt, &first, nullptr, 5, 50, &stashed, &stash, &name};
    // The map is moved out, so first is left empty.
    stash_tls_layer(ctx);
    EXPECT_TRUE(stashed);
    EXPECT_TRUE(first.empty());
    FieldMap second{{"content_type", std::int64_t{23}}};
    ctx.fields = &second;
    // A second stash under the same name replaces the first rather than adding to it.
    stash_tls_layer(ctx);
    ASSERT_EQ(stash.size(), 1u);
    EXPECT_EQ(field_as_i64(stash.at("tls_record"), "content_type"), 23);
    EXPECT_FALSE(pkt.has_tls);  // the builder sets it after the walk
}

struct Version {
    FieldMap record;
    std::string version;
};

TEST(TlsBuild, RecordVersionNeedsBothParts) {
    // Major and minor must both be present and numeric. Unsigned and floating values count, with
    // 2.9 truncating to 2, while a text major, a missing minor or minor 0 leaves the prior
    // version.
    const Version cases[] = {
        {{{"version_major", std::int64_t{3}}, {"version_minor", std::int64_t{3}}}, "3.3"},
        {{{"version_major", std::int64_t{3}}, {"version_minor", std::int64_t{1}}}, "3.1"},
        {{{"version_major", std::int64_t{3}}, {"version_minor", std::int64_t{0}}}, "prior"},
        {{{"version_major", std::int64_t{3}}}, "prior"},
        {{{"version_major", std::uint64_t{3}}, {"version_minor", 2.9}}, "3.2"},
        {{{"version_major", std::string("3")}, {"version_minor", std::int64_t{3}}}, "prior"},
    };
    for (const auto& c : cases) {
        P pkt;
        pkt.tls.version = "prior";
        TlsStash stash{{"tls_record", c.record}};
        build_tls_info(pkt, stash);
        // has_tls is set whenever a record map is stashed, even when the version was rejected.
        EXPECT_TRUE(pkt.has_tls);
        EXPECT_EQ(pkt.tls.version, c.version);
    }
}

TEST(TlsBuild, RecordOnlyKeepsHandshakeTypeUnset) {
    P pkt;
    TlsStash stash{{"tls_record",
                    {{"content_type", std::int64_t{23}}, {"record_length", std::int64_t{512}}, {"x", 1.0}}}};
    build_tls_info(pkt, stash);
    EXPECT_TRUE(pkt.has_tls);
    EXPECT_EQ(pkt.tls.content_type, 23);
    EXPECT_EQ(pkt.tls.record_length, 512);
    // Stays at -1, the unset value, when no handshake map is stashed.
    EXPECT_EQ(pkt.tls.handshake_type, -1);
    EXPECT_TRUE(pkt.tls.handshake_types.empty());
}

struct HandshakeDecision {
    std::vector<std::string> stashed;
    std::int64_t handshake_type;
};

TEST(TlsBuild, LastMessageBodyInFixedOrderDecidesHandshakeType) {
    // Certificate (11) wins over server hello (2), which wins over client hello (1);
    // tls_handshake's own handshake_type field (4 here) applies only when none of them is present.
    // The listing order within a case does not matter.
    const HandshakeDecision cases[] = {
        {{"tls_handshake"}, 4},
        {{"tls_handshake", "tls_client_hello"}, 1},
        {{"tls_server_hello", "tls_handshake"}, 2},
        {{"tls_certificate", "tls_client_hello"}, 11},
        {{"tls_server_hello", "tls_client_hello"}, 2},
        {{"tls_certificate", "tls_server_hello", "tls_handshake"}, 11},
    };
    for (const auto& c : cases) {
        P pkt;
        TlsStash stash;
        for (const auto& name : c.stashed)
            stash[name] = name == "tls_handshake" ? FieldMap{{"handshake_type", std::int64_t{4}}} : FieldMap{};
        build_tls_info(pkt, stash);
        EXPECT_EQ(pkt.tls.handshake_type, c.handshake_type) << c.stashed.front();
    }
}

TEST(TlsBuild, HelloKeysOfTheirKindOnly) {
    P pkt;
    // Prior values that the client hello replaces.
    pkt.tls.cipher_suites = {1};
    pkt.tls.alpn = {"old"};
    TlsStash stash{
        {"tls_client_hello",
         {{"tls_ext_sni.server_name", std::string("example.org")},
          {"tls_ext_alpn.protocols", Texts{"h2", "http/1.1"}},
          {"tls_ext_supported_groups.groups", Ints{29, 23}},
          {"tls_ext_signature_algorithms.algorithms", Ints{0x0403}},
          {"cipher_suites", Ints{0x1301, 0x1302}},
          {"cipher_suite", std::int64_t{0x1303}}}},  // the server's key: ignored for a client hello
    };
    build_tls_info(pkt, stash);
    EXPECT_EQ(pkt.tls.sni, "example.org");
    EXPECT_EQ(pkt.tls.alpn, (Texts{"h2", "http/1.1"}));
    EXPECT_EQ(pkt.tls.supported_groups, (Ints{29, 23}));
    EXPECT_EQ(pkt.tls.signature_algorithms, (Ints{0x0403}));
    EXPECT_EQ(pkt.tls.cipher_suites, (Ints{0x1301, 0x1302}));
    // Still -1, the unset value, since the key was not read.
    EXPECT_EQ(pkt.tls.cipher_suite, -1);

    P wrong;
    wrong.tls.cipher_suites = {7};
    wrong.tls.sni = "prior";
    wrong.tls.alpn = {"prior"};
    // A server hello with values of the wrong kind, plus a certificate map.
    TlsStash bad{
        {"tls_server_hello",
         {{"tls_ext_sni.server_name", std::vector<std::uint8_t>{'a'}},
          {"tls_ext_alpn.protocols", Ints{1}},
          {"cipher_suites", Ints{0x1301}},  // the client's key: ignored for a server hello
          {"cipher_suite", std::uint64_t{0x1301}}}},
        {"tls_certificate", {{"certificates", Texts{std::string("\x30\x82\x00", 3), "c2"}}}},
    };
    build_tls_info(wrong, bad);
    EXPECT_EQ(wrong.tls.sni, "");  // bytes give the empty text, still assigned
    // A list of integers is not the text list alpn needs, so the prior list stays.
    EXPECT_EQ(wrong.tls.alpn, (Texts{"prior"}));
    EXPECT_EQ(wrong.tls.cipher_suites, (Ints{7}));
    // An unsigned cipher_suite is accepted here, unlike in fill_tls_from_merged.
    EXPECT_EQ(wrong.tls.cipher_suite, 0x1301);
    // Certificates are copied whole, including a text with a zero byte inside.
    EXPECT_EQ(wrong.tls.certificates, (Texts{std::string("\x30\x82\x00", 3), "c2"}));
    // The certificate map sets 11 over the server hello's 2.
    EXPECT_EQ(wrong.tls.handshake_type, 11);
}

TEST(TlsBuild, SniTextRuleOnIntegers) {
    P pkt;
    // The largest unsigned 64-bit value becomes its decimal text.
    TlsStash stash{{"tls_server_hello", {{"tls_ext_sni.server_name", std::uint64_t{18446744073709551615u}}}}};
    build_tls_info(pkt, stash);
    EXPECT_EQ(pkt.tls.sni, "18446744073709551615");
}

TEST(TlsMerged, WithoutMergedMarkerNothingChanges) {
    P pkt;
    const FieldMap fields{{tls_key::sni, std::string("x")}, {tls_key::content_type, std::int64_t{22}}};
    // Without tls_key::repeat_merged the other keys are not read at all.
    fill_tls_from_merged(fields, pkt);
    EXPECT_FALSE(pkt.has_tls);
    EXPECT_EQ(pkt.tls.sni, "");
    EXPECT_EQ(pkt.tls.content_type, -1);
}

TEST(TlsMerged, KeysOfTheRequiredKindPassingTheirTest) {
    FieldMap fields{
        {tls_key::repeat_merged, std::string("any value")},
        {tls_key::version, std::string("")},                  // empty: kept
        {tls_key::content_type, std::int64_t{-1}},            // negative: kept
        {tls_key::handshake_type, std::int64_t{4294967298}},  // low 32 bits: 2
        {tls_key::sni, std::string("a.example")},
        {tls_key::cipher_suites, Texts{"not ints"}},  // wrong kind: kept
        {tls_key::cipher_suite, std::uint64_t{0x1301}},  // unsigned is not the signed kind: kept
        {tls_key::record_length, std::int64_t{0}},       // not above 0: kept
        {tls_key::alpn, Texts{"h2"}},
        {tls_key::signature_algorithms, Ints{}},  // empty: kept
        {tls_key::supported_groups, Ints{29}},
        {tls_key::handshake_types, Ints{1, 2}},
        {tls_key::certificates, Texts{"cert"}},
    };
    // These prior values show which rejected keys leave the field alone.
    P pkt;
    pkt.tls.version = "v";
    pkt.tls.cipher_suites = {9};
    pkt.tls.signature_algorithms = {8};
    pkt.tls.record_length = 33;
    fill_tls_from_merged(fields, pkt);
    EXPECT_TRUE(pkt.has_tls);
    EXPECT_EQ(pkt.tls.version, "v");
    EXPECT_EQ(pkt.tls.content_type, -1);
    EXPECT_EQ(pkt.tls.handshake_type, 2);
    EXPECT_EQ(pkt.tls.sni, "a.example");
    EXPECT_EQ(pkt.tls.cipher_suites, (Ints{9}));
    // Stays at -1, the default, since the unsigned value is rejected.
    EXPECT_EQ(pkt.tls.cipher_suite, -1);
    EXPECT_EQ(pkt.tls.record_length, 33);
    EXPECT_EQ(pkt.tls.alpn, (Texts{"h2"}));
    EXPECT_EQ(pkt.tls.signature_algorithms, (Ints{8}));
    EXPECT_EQ(pkt.tls.supported_groups, (Ints{29}));
    EXPECT_EQ(pkt.tls.handshake_types, (Ints{1, 2}));
    EXPECT_EQ(pkt.tls.certificates, (Texts{"cert"}));
}

TEST(TlsMerged, ConstMapIsCopiedMutableMapIsTaken) {
    const FieldMap kept{{tls_key::repeat_merged, std::int64_t{1}}, {tls_key::sni, std::string("s.example")}};
    P a;
    fill_tls_from_merged(kept, a);
    EXPECT_EQ(a.tls.sni, "s.example");
    // The const overload leaves the source map's value in place.
    EXPECT_EQ(std::get<std::string>(kept.at(tls_key::sni)), "s.example");

    // The mutable overload gets its own copy and gives the same result.
    FieldMap taken = kept;
    P b;
    fill_tls_from_merged(taken, b);
    EXPECT_EQ(b.tls.sni, "s.example");
}

// Builds a record's info with only handshake_type and sni set.
NativeTLSInfo tls_info(std::int64_t handshake_type, std::string sni = {}) {
    NativeTLSInfo t;
    t.handshake_type = handshake_type;
    t.sni = std::move(sni);
    return t;
}

TEST(TlsMerge, HandshakeTypesAppendOtherValuesFirstWins) {
    NativeTLSInfo hello = tls_info(1, "first.example");
    hello.version = "3.1";
    hello.content_type = 22;
    hello.cipher_suites = {0x1301};
    hello.record_length = 200;
    hello.alpn = {"h2"};
    NativeTLSInfo server = tls_info(2, "second.example");
    server.version = "3.3";
    server.content_type = 23;
    server.cipher_suites = {0x1302};
    server.cipher_suite = 0x1301;
    server.record_length = 90;
    server.alpn = {"http/1.1"};
    server.supported_groups = {29};
    server.signature_algorithms = {0x0804};
    NativeTLSInfo cert = tls_info(11);
    cert.certificates = {"c1"};
    NativeTLSInfo app = tls_info(-1);  // application data: no handshake type
    app.content_type = 23;
    NativeTLSInfo later_cert = tls_info(11);
    later_cert.certificates = {"c2"};

    NativeTLSInfo acc;
    // Merged in order, one record at a time.
    for (const NativeTLSInfo* r : {&hello, &server, &cert, &app, &later_cert}) merge_tls_info(acc, *r);
    // Each record's handshake_type is appended unless it is -1, so app adds nothing;
    // handshake_type follows the last value appended.
    EXPECT_EQ(acc.handshake_types, (Ints{1, 2, 11, 11}));
    EXPECT_EQ(acc.handshake_type, 11);
    // Other fields keep the first non-default value seen: version, content_type, sni,
    // cipher_suites, record_length and alpn from hello; cipher_suite, groups and signature
    // algorithms from server, where hello had none; certificates from cert, not later_cert.
    EXPECT_EQ(acc.version, "3.1");
    EXPECT_EQ(acc.content_type, 22);
    EXPECT_EQ(acc.sni, "first.example");
    EXPECT_EQ(acc.cipher_suites, (Ints{0x1301}));
    EXPECT_EQ(acc.cipher_suite, 0x1301);
    EXPECT_EQ(acc.record_length, 200);
    EXPECT_EQ(acc.alpn, (Texts{"h2"}));
    EXPECT_EQ(acc.supported_groups, (Ints{29}));
    EXPECT_EQ(acc.signature_algorithms, (Ints{0x0804}));
    EXPECT_EQ(acc.certificates, (Texts{"c1"}));
}

TEST(TlsMerge, StoredKeysSkipUnseenValuesAndRoundTrip) {
    FieldMap bare{{"other", std::int64_t{5}}};
    // A default info adds only the marker, so bare holds other plus the marker.
    store_merged_tls_keys(NativeTLSInfo{}, bare);
    EXPECT_EQ(bare.size(), 2u);
    EXPECT_EQ(std::get<std::int64_t>(bare.at(tls_key::repeat_merged)), 1);

    NativeTLSInfo acc;
    acc.version = "3.3";
    acc.content_type = 22;
    acc.handshake_type = 2;
    acc.sni = "rt.example";
    acc.cipher_suites = {0x1301, 0x1302};
    acc.cipher_suite = 0x1302;
    acc.record_length = 77;
    acc.alpn = {"h2"};
    acc.signature_algorithms = {0x0403};
    acc.supported_groups = {23};
    acc.handshake_types = {1, 2};
    acc.certificates = {"der"};
    // Copied before acc is moved into the store call.
    const NativeTLSInfo expected = acc;
    FieldMap fields{{tls_key::sni, std::string("replaced")}};
    store_merged_tls_keys(std::move(acc), fields);
    // Twelve value keys plus the marker; the earlier sni entry is replaced, not duplicated.
    EXPECT_EQ(fields.size(), 13u);
    EXPECT_EQ(std::get<std::vector<std::string>>(fields.at(tls_key::certificates)), (Texts{"der"}));

    P pkt;
    // Reading the stored keys back reproduces every field.
    fill_tls_from_merged(fields, pkt);
    const NativeTLSInfo& t = pkt.tls;
    EXPECT_EQ(t.version, expected.version);
    EXPECT_EQ(t.content_type, expected.content_type);
    EXPECT_EQ(t.handshake_type, expected.handshake_type);
    EXPECT_EQ(t.sni, expected.sni);
    EXPECT_EQ(t.cipher_suites, expected.cipher_suites);
    EXPECT_EQ(t.cipher_suite, expected.cipher_suite);
    EXPECT_EQ(t.record_length, expected.record_length);
    EXPECT_EQ(t.alpn, expected.alpn);
    EXPECT_EQ(t.signature_algorithms, expected.signature_algorithms);
    EXPECT_EQ(t.supported_groups, expected.supported_groups);
    EXPECT_EQ(t.handshake_types, expected.handshake_types);
    EXPECT_EQ(t.certificates, expected.certificates);
}

}  // namespace
