// Flow keys (canonical order, hash) and the flow table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "flow/flow_key.hpp"
#include "flow/flow_manager.hpp"
#include "flow_packets.hpp"

namespace {

// Reference FNV-1a 64 over a byte string.
std::uint64_t fnv1a(const std::string& bytes) {
    // The standard FNV-1a 64-bit offset basis and prime: XOR in each byte, then multiply.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Two bytes, low byte first, matching the order the key hash uses for ports and the VLAN.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

}  // namespace

TEST(FlowKey, ReferenceHashMatchesPublishedVectors) {
    // The empty string must hash to the offset basis. These checks pin the reference before it
    // serves as the oracle below.
    EXPECT_EQ(fnv1a(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a("foobar"), 0x85944171f73967e8ull);
}

TEST(FlowKey, HashCoversTextsPortsProtocolAndVlanInOrder) {
    struct Case {
        std::string a, b;
        std::uint16_t pa, pb;
        std::uint8_t proto;
        std::uint16_t vlan;
    } cases[] = {
        {"10.0.0.1", "10.0.0.2", 1234, 80, 6, 0},
        {"", "", 0, 0, 0, 0},
        {"fe80::1", "fe80::2", 0x1234, 0xabcd, 17, 0x0fff},
        {"1.1.1.1", "1.1.1.1", 65535, 1, 255, 65535},
    };
    for (const auto& c : cases) {
        // The hashed bytes are the two address texts back to back with no separator, then both
        // ports as 16-bit little-endian values, one protocol byte and the 16-bit VLAN.
        std::string bytes = c.a + c.b + le16(c.pa) + le16(c.pb) +
                            std::string(1, static_cast<char>(c.proto)) + le16(c.vlan);
        EXPECT_EQ(flow_key_hash(c.a, c.b, c.pa, c.pb, c.proto, c.vlan), fnv1a(bytes)) << c.a;
        NativeFlowKey k{c.a, c.b, c.pa, c.pb, c.proto, c.vlan};
        EXPECT_EQ(NativeFlowKeyHash{}(k), fnv1a(bytes));
    }
}

TEST(FlowKey, CanonicalOrder) {
    struct Case {
        std::string src;
        std::uint16_t sport;
        std::string dst;
        std::uint16_t dport;
        bool src_first;
    } cases[] = {
        {"10.0.0.2", 80, "10.0.0.10", 5000, false},  // byte order of the texts, not numeric
        {"10.0.0.10", 5000, "10.0.0.2", 80, true},
        {"10.0.0.1", 9, "10.0.0.10", 1, true},       // a proper prefix is smaller
        {"10.0.0.5", 443, "10.0.0.5", 80, false},    // same text: smaller port first
        {"10.0.0.5", 80, "10.0.0.5", 443, true},
        {"\xff", 1, "1", 2, false},                  // bytes compare unsigned
        {"\x80", 1, "\x7f", 2, false},
        {"", 7, "a", 1, true},
    };
    for (const auto& c : cases) {
        FlowKeyView v(c.src, c.sport, c.dst, c.dport, 6, 0);
        FlowKeyView r(c.dst, c.dport, c.src, c.sport, 6, 0);
        // The first endpoint has the smaller address text by unsigned byte comparison. The port
        // breaks ties only when the texts are equal. A view and its reversed twin agree on order,
        // hash and quick, so both directions reach one entry.
        EXPECT_EQ(v.first_ip, c.src_first ? c.src : c.dst) << c.src << " " << c.dst;
        EXPECT_EQ(v.first_port, c.src_first ? c.sport : c.dport);
        EXPECT_EQ(r.first_ip, v.first_ip);
        EXPECT_EQ(r.first_port, v.first_port);
        EXPECT_EQ(r.hash(), v.hash());
        EXPECT_EQ(r.quick, v.quick);
        EXPECT_EQ(canonical_key(NativeFlowKey{c.src, c.dst, c.sport, c.dport, 6, 0}), v.to_key());
    }
    // Identical endpoints keep the source first.
    FlowKeyView same("a", 1, "a", 1, 17, 3);
    EXPECT_EQ(same.first_ip, "a");
    EXPECT_EQ(same.to_key(), (NativeFlowKey{"a", "a", 1, 1, 17, 3}));
}

TEST(FlowKey, DirectionAndEquality) {
    NativeFlowKey k{"10.0.0.1", "10.0.0.2", 1234, 80, 6, 0};
    // The result is 1 only when both address and port match the key's source. A matching address
    // with the other port, or an unknown endpoint, gives -1.
    EXPECT_EQ(k.direction("10.0.0.1", 1234), 1);
    EXPECT_EQ(k.direction("10.0.0.2", 80), -1);
    EXPECT_EQ(k.direction("10.0.0.1", 80), -1);
    EXPECT_EQ(k.direction("10.0.0.9", 1), -1);
    NativeFlowKey other = k;
    EXPECT_EQ(other, k);
    other.vlan_id = 1;
    EXPECT_FALSE(other == k);
    // Nothing is normalised: two texts of one address differ.
    EXPECT_FALSE((NativeFlowKey{"::1", "::2"} == NativeFlowKey{"0::1", "::2"}));
}

TEST(FlowTable, BothDirectionsShareOneFlowKeyedByTheFirstPacket) {
    NativeFlowManager m;
    PacketSpec a{.src = "10.0.0.2", .dst = "10.0.0.10", .sport = 80, .dport = 5000};
    NativeFlow* f = m.get_or_create(make_packet(a));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(m.get_or_create(make_packet(reply(a))), f);
    EXPECT_EQ(m.get_or_create(make_packet(a)), f);
    EXPECT_EQ(f->key, (NativeFlowKey{"10.0.0.2", "10.0.0.10", 80, 5000, 6, 0}));
    EXPECT_EQ(m.flow_count(), 1u);
    // get_or_create only finds or makes the flow; the caller adds packets itself.
    EXPECT_EQ(f->packets.size(), 0u);  // get_or_create never adds the packet

    // Started by the reply, the stored key takes the reply's orientation.
    NativeFlowManager m2;
    NativeFlow* g = m2.get_or_create(make_packet(reply(a)));
    EXPECT_EQ(g->key.src_ip, "10.0.0.10");
    EXPECT_EQ(g->key.src_port, 5000);
}

TEST(FlowTable, WhatSeparatesFlows) {
    struct Case {
        const char* what;
        PacketSpec a, b;
        bool same;
    } cases[] = {
        {"vlan 10 vs 20", {.vlan = 10}, {.vlan = 20}, false},
        {"no vlan is vlan 0", {}, {.vlan = 0}, true},
        {"tcp vs udp", {.l4 = L4::tcp}, {.l4 = L4::udp}, false},
        {"icmp has ports 0/0", {.sport = 0, .dport = 0, .l4 = L4::none},
         {.src = "10.0.0.2", .dst = "10.0.0.1", .sport = 0, .dport = 0, .l4 = L4::none}, true},
        {"other ports", {.sport = 1}, {.sport = 2}, false},
        {"ports reduced to 16 bits", {.sport = 0x10050}, {.sport = 0x50}, true},
        {"protocol low 8 bits", {.l4 = L4::none, .proto = 0x101}, {.l4 = L4::none, .proto = 1}, true},
        {"ipv6 texts", {.src = "fe80::1", .dst = "fe80::2", .ipv6 = true},
         {.src = "fe80::2", .dst = "fe80::1", .sport = 80, .dport = 1234, .ipv6 = true}, true},
    };
    for (const auto& c : cases) {
        NativeFlowManager m;
        NativeFlow* fa = m.get_or_create(make_packet(c.a));
        NativeFlow* fb = m.get_or_create(make_packet(c.b));
        ASSERT_NE(fa, nullptr) << c.what;
        ASSERT_NE(fb, nullptr) << c.what;
        // Ports are cut to their low 16 bits and the protocol to its low 8. A missing VLAN equals
        // VLAN 0. The reversed IPv6 pair and the portless ICMP pair each land in one flow.
        EXPECT_EQ(fa == fb, c.same) << c.what;
        EXPECT_EQ(m.flow_count(), c.same ? 1u : 2u) << c.what;
    }
}

TEST(FlowTable, NetworkLayerChoice) {
    NativeFlowManager m;
    NativeParsedPacket none = make_packet({});
    none.has_ip = false;
    // A packet with no IP layer gets no flow and leaves the total count at 0.
    EXPECT_EQ(m.get_or_create(none), nullptr);
    EXPECT_EQ(m.total_flow_count(), 0u);

    NativeParsedPacket both = make_packet({});
    both.has_ip6 = true;
    both.ip6.src = "fe80::1";
    both.ip6.dst = "fe80::2";
    NativeFlow* f = m.get_or_create(both);
    ASSERT_NE(f, nullptr);
    // When a packet carries both layers, the key is built from the IPv4 addresses.
    EXPECT_EQ(f->key.src_ip, "10.0.0.1");  // IPv4 wins
    EXPECT_EQ(f->key.protocol, 6);
}

TEST(FlowTable, UdpIdleSplit) {
    struct Case {
        double timeout;
        L4 l4;
        std::vector<double> times;
        std::size_t active, total;
    } cases[] = {
        {30.0, L4::udp, {0, 10, 41}, 1, 2},  // gap 31 > 30
        {30.0, L4::udp, {0, 10, 40}, 1, 1},  // gap of exactly 30 does not split
        {30.0, L4::udp, {0, 31, 62, 93}, 1, 4},
        {0.0, L4::udp, {0, 1000, 5000}, 1, 1},   // 0 disables the split
        {-1.0, L4::udp, {0, 1000}, 1, 1},
        {30.0, L4::tcp, {0, 1000, 5000}, 1, 1},  // TCP flows are never split
        {30.0, L4::udp, {0, std::nan(""), 100}, 1, 2},  // NaN compares false
    };
    // A UDP gap splits only when it exceeds the timeout strictly. A timeout of 0 or below disables
    // splitting, and TCP never splits. In {0, NaN, 100}, the NaN comparison is false, so that
    // packet stays in the first flow. The packet at 100 still splits, so the gap is not measured
    // from the NaN timestamp.
    for (const auto& c : cases) {
        NativeFlowManager m(NativeFlowManagerConfig{.udp_timeout = c.timeout});
        std::vector<NativeFlow*> seen;
        for (double t : c.times) {
            PacketSpec s{.l4 = c.l4, .ts = t};
            NativeFlow* f = m.get_or_create(make_packet(s));
            ASSERT_NE(f, nullptr);
            f->add_packet(make_packet(s));
            // This collects each distinct flow in the order it was handed out, which is what
            // get_all_flows must return.
            if (seen.empty() || seen.back() != f) seen.push_back(f);
        }
        EXPECT_EQ(m.flow_count(), c.active) << c.timeout;
        EXPECT_EQ(m.total_flow_count(), c.total) << c.timeout;
        // Completed flows come first, in the order they were split; a split
        // moves ownership, never the flow.
        EXPECT_EQ(m.get_all_flows(), seen);
    }
}

TEST(FlowTable, SplitFlowStartsFresh) {
    NativeFlowManager m(NativeFlowManagerConfig{.udp_timeout = 5.0});
    PacketSpec s{.l4 = L4::udp, .ts = 1.0};
    NativeFlow* first = m.get_or_create(make_packet(s));
    first->add_packet(make_packet(s));
    PacketSpec later = reply(s);
    later.ts = 20.0;
    NativeFlow* second = m.get_or_create(make_packet(later));
    ASSERT_NE(second, first);
    EXPECT_EQ(second->start_time, 20.0);
    // The new flow takes the splitting packet's time and orientation. The old one keeps its packet
    // and sits at the front of completed_flows.
    EXPECT_EQ(second->key.src_ip, "10.0.0.2");  // the splitting packet's orientation
    EXPECT_EQ(first->packets.size(), 1u);       // still alive in completed_flows
    EXPECT_EQ(m.completed_flows.front().get(), first);
}

TEST(FlowTable, Capacity) {
    struct Case {
        std::int64_t max_flows;
        int created;
    } cases[] = {{2, 2}, {1, 1}, {0, 0}, {-5, 0}};
    for (const auto& c : cases) {
        NativeFlowManager m(NativeFlowManagerConfig{.max_flows = c.max_flows});
        std::vector<NativeFlow*> got;
        for (int port = 1; port <= 3; ++port) got.push_back(m.get_or_create(make_packet({.sport = port})));
        // max_flows caps the active flows: past the cap get_or_create returns nullptr, and a cap
        // of 0 or below admits none. Flows already present are still found.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i] != nullptr, i < c.created) << c.max_flows;
        for (int i = 0; i < c.created; ++i)  // existing flows keep being found
            EXPECT_EQ(m.get_or_create(make_packet({.sport = i + 1})), got[i]);
        EXPECT_EQ(m.flow_count(), static_cast<std::size_t>(c.created));
    }
}

TEST(FlowTable, SplitFlowIsReplacedAtCapacity) {
    NativeFlowManager m(NativeFlowManagerConfig{.udp_timeout = 1.0, .max_flows = 1});
    PacketSpec s{.l4 = L4::udp};
    NativeFlow* a = m.get_or_create(make_packet(s));
    s.ts = 10;
    NativeFlow* b = m.get_or_create(make_packet(s));
    // With room for one active flow, the split still yields a new flow, because the old one leaves
    // the active set.
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(m.total_flow_count(), 2u);
}

TEST(FlowTable, ClearDropsEverythingButSharedFlowsLiveOn) {
    NativeFlowManager m(NativeFlowManagerConfig{.udp_timeout = 1.0});
    PacketSpec s{.l4 = L4::udp};
    m.get_or_create(make_packet(s));
    s.ts = 5;
    NativeFlow* active = m.get_or_create(make_packet(s));
    active->add_packet(make_packet(s));
    // Flows are held by shared_ptr, so a reference taken here outlives the table's own.
    std::shared_ptr<NativeFlow> kept = active->shared_from_this();
    ASSERT_EQ(m.total_flow_count(), 2u);

    m.clear();
    EXPECT_EQ(m.flow_count(), 0u);
    EXPECT_EQ(m.total_flow_count(), 0u);
    EXPECT_TRUE(m.get_all_flows().empty());
    // clear empties both the active table and the completed list, but the kept flow stays whole.
    EXPECT_EQ(kept->packets.size(), 1u);  // detached, still whole
    EXPECT_EQ(kept->packets.front().timestamp, 5.0);

    NativeFlow* fresh = m.get_or_create(make_packet(s));
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, kept.get());
    EXPECT_TRUE(fresh->packets.empty());
}

TEST(FlowTable, ManyFlowsKeepTheirIdentity) {
    // Growth of the bucket array must not move flows or lose keys.
    NativeFlowManager m;
    std::vector<NativeFlow*> flows;
    for (int i = 0; i < 5000; ++i)
        flows.push_back(m.get_or_create(make_packet({.src = "10.1." + std::to_string(i / 256) + "." +
                                                                std::to_string(i % 256)})));
    EXPECT_EQ(m.flow_count(), 5000u);
    // Even after the bucket array grows to 5000 flows, the load factor stays at or below 1.
    EXPECT_LE(m.flows.load_factor(), 1.0);
    for (int i = 0; i < 5000; ++i) {
        PacketSpec back{.src = "10.0.0.2",
                        .dst = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                        .sport = 80,
                        .dport = 1234};
        // Every lookup packet reverses its flow's endpoints and must reach the same object created
        // in the first pass.
        ASSERT_EQ(m.get_or_create(make_packet(back)), flows[i]);
    }
}

TEST(FlowTable, InsertTakeAndFindAgreeWithAReferenceSet) {
    // Keys that share their low hash bits crowd one probe run; removals must
    // keep every later member of the run reachable.
    std::vector<std::string> ips;
    for (int i = 0; i < 3000; ++i) ips.push_back("10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200));
    auto view = [&](std::size_t i) { return FlowKeyView(ips[i], 1, "10.0.0.1", 2, 17, 0); };
    FlowTable t;
    std::vector<bool> present(ips.size(), false);
    std::mt19937 rng(5);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t i = rng() % ips.size();
        const FlowKeyView v = view(i);
        if (present[i]) {
            auto taken = t.take(v);
            ASSERT_NE(taken, nullptr);
            // take returns the owning pointer of exactly the flow inserted under that key; its
            // table_key was set before insert.
            EXPECT_EQ(taken->table_key, v.to_key());
            present[i] = false;
        } else {
            auto f = std::make_shared<NativeFlow>();
            f->table_key = v.to_key();
            t.insert(v, f);
            present[i] = true;
        }
        // Every 1000 rounds, each of the 3000 keys is looked up against the reference flags. The
        // size must match and the load factor stay at or below 0.5.
        if (round % 1000 == 999) {
            std::size_t n = 0;
            for (std::size_t k = 0; k < ips.size(); ++k) {
                NativeFlow* f = t.find(view(k));
                ASSERT_EQ(f != nullptr, bool(present[k])) << k;
                n += present[k];
            }
            EXPECT_EQ(t.size(), n);
            EXPECT_LE(t.load_factor(), 0.5);
        }
    }
    // Taking a key that was never inserted returns nullptr.
    EXPECT_EQ(t.take(FlowKeyView("absent", 1, "x", 2, 6, 0)), nullptr);
}

// A flow that left the table (taken, or cleared away) is never found again
// through the lookup memo, also when a new flow takes its key.
TEST(FlowTable, FlowsThatLeftTheTableAreNotFound) {
    FlowTable t;
    const FlowKeyView a("10.0.0.1", 1, "10.0.0.2", 2, 17, 0), b("10.0.0.3", 1, "10.0.0.2", 2, 17, 0);
    auto make = [](const FlowKeyView& v) {
        auto f = std::make_shared<NativeFlow>();
        f->table_key = v.to_key();
        return f;
    };
    NativeFlow* first = t.insert(a, make(a));
    ASSERT_EQ(t.find(a), first);  // now in the memo
    std::shared_ptr<NativeFlow> taken = t.take(a);
    EXPECT_EQ(taken.get(), first);
    // The memo filled by the find above must not hand back the taken flow.
    EXPECT_EQ(t.find(a), nullptr);
    NativeFlow* second = t.insert(a, make(a));
    // After reinsertion under the same key, find returns the new flow, not the old one.
    EXPECT_EQ(t.find(a), second);
    t.insert(b, make(b));
    t.clear();
    // After clear, neither key is found, though a was in the memo.
    EXPECT_EQ(t.find(a), nullptr);
    EXPECT_EQ(t.find(b), nullptr);
    EXPECT_EQ(t.size(), 0u);
}
