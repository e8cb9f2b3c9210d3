// One record reused across packets (`parse_packet_struct_into`) holds exactly
// what a fresh walk returns, whatever the packets before it left there, and
// keeps the storage of its texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/pcap_reader.hpp"
#include "engine/native_parser.hpp"
#include "engine/packet_layers.hpp"
#include "engine/packet_reset.hpp"
#include "flow/compact_packet.hpp"
#include "packet_bytes.hpp"
#include "packet_diff.hpp"
#include "shared_data.hpp"

namespace {

using P = NativeParsedPacket;

const std::string kProtocols = std::string(ZELVORIN_SOURCE_DIR) + "/protocols";

struct Frame {
    std::string origin;  // capture and packet number, for messages
    Bytes bytes;
    std::int32_t link;
};

// Every packet of every shared capture, and each one cut short at a point
// that moves through the packet from one packet to the next, so that every
// layer is met whole and truncated.
std::vector<Frame> capture_frames(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "captures")) {
        const auto ext = entry.path().extension();
        if (ext == ".pcap" || ext == ".pcapng") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Frame> frames;
    for (const auto& file : files) {
        NativePcapReader reader(file.string());
        reader.open();
        std::size_t index = 0;
        while (auto raw = reader.next_packet()) {
            const std::string origin = file.filename().string() + " packet " + std::to_string(index);
            Bytes bytes(raw->data, raw->data + raw->caplen);
            const auto link = static_cast<std::int32_t>(raw->link_type);
            const std::size_t cut = bytes.size() * (index % 9) / 9;
            frames.push_back({origin + " cut to " + std::to_string(cut), Bytes(bytes.begin(), bytes.begin() + cut), link});
            frames.push_back({origin, std::move(bytes), link});
            ++index;
        }
    }
    return frames;
}

std::string describe(const std::vector<std::string>& paths) {
    std::string s;
    for (const auto& p : paths) s += (s.empty() ? "" : ", ") + p;
    return s;
}

// Walks the frames in the given order into one record, each with its own
// mode and raw-bytes choice, and compares it with a fresh walk. Masked, each
// walk resets only the layers that the flow code reports in use, as the
// file loop does.
void expect_reuse_matches(const ProtocolEngine& engine, const std::vector<Frame>& frames,
                          const std::vector<std::size_t>& order, const char* order_name, bool masked = false) {
    P reused;
    int failures = 0;
    for (std::size_t i = 0; i < order.size() && failures < 5; ++i) {
        const Frame& f = frames[order[i]];
        const auto mode = static_cast<std::int32_t>(i % 3);
        const bool raw = i % 2 == 0;
        const std::uint64_t dirty = masked ? layers_in_use(reused) : kAllLayers;
        engine.parse_packet_struct_into(reused, f.bytes.data(), f.bytes.size(), f.link, raw, mode, dirty);
        const P fresh = engine.parse_packet_struct(f.bytes.data(), f.bytes.size(), f.link, raw, mode);
        const auto diffs = differences(reused, fresh);
        if (!diffs.empty()) {
            ++failures;
            ADD_FAILURE() << order_name << " order, " << f.origin << " (mode " << mode << "): " << describe(diffs);
        }
    }
}

}  // namespace

TEST(RecordReuse, SharedCapturesInAnyOrderMatchFreshWalks) {
    const auto dir = shared_dir();
    if (!dir) GTEST_SKIP() << "../shared is absent";
    const std::vector<Frame> frames = capture_frames(*dir);
    ASSERT_FALSE(frames.empty());
    const NativeParser parser(kProtocols);

    std::vector<std::size_t> order(frames.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    expect_reuse_matches(parser.engine, frames, order, "capture");
    std::reverse(order.begin(), order.end());
    expect_reuse_matches(parser.engine, frames, order, "reversed");
    std::shuffle(order.begin(), order.end(), std::mt19937(20240612));
    expect_reuse_matches(parser.engine, frames, order, "shuffled");
    expect_reuse_matches(parser.engine, frames, order, "shuffled, masked reset", true);
}

// The layer masks of the reset and of the stored form name the layers in
// for_layers' order.
TEST(RecordReuse, LayerBitsFollowTheLayerOrder) {
    P p;
    int i = 0, wrong = 0;
    for_layers(p, [&](auto& layer, bool&) { wrong += layer_bit<decltype(layer)>() != i++; });
    EXPECT_EQ(i, kLayerCount);
    EXPECT_EQ(wrong, 0);
    p.has_udp = true;
    p.dns.flags = 1;  // filled without its flag: in use all the same
    EXPECT_EQ(layers_in_use(p),
              std::uint64_t{1} << layer_bit<NativeUDPInfo>() | std::uint64_t{1} << layer_bit<NativeDNSInfo>());
}

namespace {

const Bytes kMacs = hex("02aabbccddee 021122334455");

Bytes ipv4_tcp(std::size_t payload) {
    Bytes ip = hex("4500 0000 0001 4000 40 06 0000 c0a80001 c0a80002");
    const std::size_t total = 20 + 20 + payload;
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    return cat({kMacs, hex("0800"), ip, hex("c350 1f90 00000001 00000000 5010 ffff 0000 0000"),
                repeat(0x61, payload)});
}

Bytes ipv6_udp() {
    return cat({kMacs, hex("86dd 60000000 0008 11 40"), hex("20010db8aaaabbbbccccddddeeeeffff"),
                hex("20010db8000000000000000000001234"), hex("d431 1388 0008 0000")});
}

}  // namespace

// A record reused for packets whose texts are no longer than those before
// writes them in the storage it has: the MAC and IPv6 texts and the payload
// (all past the short-string buffer) stay where they were.
TEST(RecordReuse, KeepsTheStorageOfItsTexts) {
    const NativeParser parser(kProtocols);
    const ProtocolEngine& engine = parser.engine;
    P reused;
    auto walk = [&](const Bytes& b) {
        engine.parse_packet_struct_into(reused, b.data(), b.size(), 1, false, 0);
        EXPECT_TRUE(differences(reused, engine.parse_packet_struct(b.data(), b.size(), 1, false, 0)).empty());
    };

    walk(ipv6_udp());
    walk(ipv4_tcp(300));
    ASSERT_TRUE(reused.has_tcp);
    ASSERT_EQ(reused.payload.size(), 300u);
    const char* src = reused.eth.src.data();
    const char* dst = reused.eth.dst.data();
    const char* payload = reused.payload.data();

    walk(ipv6_udp());  // no payload: the member is emptied, not released
    EXPECT_TRUE(reused.payload.empty());
    const char* ip6_src = reused.ip6.src.data();
    walk(ipv4_tcp(120));
    EXPECT_EQ(reused.payload, std::string(120, 'a'));
    walk(ipv6_udp());

    EXPECT_EQ(reused.eth.src.data(), src);
    EXPECT_EQ(reused.eth.dst.data(), dst);
    EXPECT_EQ(reused.ip6.src.data(), ip6_src);
    walk(ipv4_tcp(200));
    EXPECT_EQ(reused.payload.data(), payload);
}

// Members that no walk writes (set by the flow code or from Python) and
// every presence flag go back to their defaults too.
TEST(RecordReuse, ResetRestoresEveryDefault) {
    const NativeParser parser(kProtocols);
    P p;
    const Bytes frame = ipv4_tcp(40);
    parser.engine.parse_packet_struct_into(p, frame.data(), frame.size(), 1, true, 0);
    p.timestamp = 12.5;
    p.caplen = p.wirelen = 94;
    p.is_client_to_server = false;
    p.packet_index = 7;
    p.flow_index = 3;
    p.tls_bytes_consumed = 11;
    p.raw_frame.assign(90, 0x5a);
    p.ip.version = 9;
    p.ip6.version = 9;
    p.tls.content_type = p.tls.handshake_type = p.tls.cipher_suite = 22;
    p.tls.alpn = {"h2", "http/1.1"};
    p.quic.is_long_header = false;
    p.quic.spin_bit = true;
    p.quic.crypto_fragments = {{0, std::string(40, 'c')}};
    p.dns.queries = {"a-name-longer-than-sixteen.example"};
    p.gre.has_key = true;
    p.mpls.bottom_of_stack = true;
    p.extra_layers["http"]["method"] = std::string("GET");
    for (bool* flag : {&p.has_eth, &p.has_ip, &p.has_ip6, &p.has_tcp, &p.has_udp, &p.has_tls, &p.has_dns,
                       &p.has_arp, &p.has_icmp, &p.has_icmp6, &p.has_vlan, &p.has_sll, &p.has_sll2, &p.has_gre,
                       &p.has_vxlan, &p.has_mpls, &p.has_dhcp, &p.has_dhcpv6, &p.has_quic})
        *flag = true;
    ASSERT_FALSE(differences(p, P{}).empty());

    const std::size_t payload_capacity = p.payload.capacity();
    reset_packet(p);
    EXPECT_EQ(describe(differences(p, P{})), "");
    EXPECT_EQ(p.payload.capacity(), payload_capacity);
}

// A walk that throws leaves the record half written; the next walk into it
// starts from the defaults all the same.
TEST(RecordReuse, RecordIsWholeAgainAfterAThrowingWalk) {
    NativeParser parser(kProtocols);
    ProtocolEngine& engine = parser.engine;
    const auto udp = engine.fast_parsers.at("udp");
    engine.fast_parsers["udp"] = [udp](const std::uint8_t* d, std::size_t n, std::size_t limit,
                                       P& pkt) -> ProtocolEngine::FastResult {
        udp(d, n, limit, pkt);
        throw std::runtime_error("refused");
    };
    P reused;
    const Bytes udp_frame = ipv6_udp();
    EXPECT_THROW(engine.parse_packet_struct_into(reused, udp_frame.data(), udp_frame.size(), 1, true, 0),
                 std::runtime_error);
    EXPECT_TRUE(reused.has_udp);
    const Bytes tcp_frame = ipv4_tcp(10);
    engine.parse_packet_struct_into(reused, tcp_frame.data(), tcp_frame.size(), 1, false, 0);
    EXPECT_EQ(describe(differences(reused, engine.parse_packet_struct(tcp_frame.data(), tcp_frame.size(), 1,
                                                                      false, 0))),
              "");
    EXPECT_FALSE(reused.has_udp);
    EXPECT_FALSE(reused.has_ip6);
}
