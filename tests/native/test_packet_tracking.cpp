// The per-packet step of file processing: TCP drops, retransmissions and
// keep-alives, TCP state, QUIC marking and short-header records.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "flow/process_file.hpp"
#include "flow_packets.hpp"

namespace {

const PacketSpec kClient{.src = "10.0.0.1", .dst = "10.0.0.2", .sport = 40000, .dport = 443};

// One fresh tracker per case keeps config, flows and counters from leaking between cases. Config
// starts at its defaults, under which the server-first test shows that retransmissions are
// dropped.
struct Tracker {
    ProcessConfig config;
    NativeFlowManager manager;
    ProcessStats stats;
    // Every record's data points here, so tests write bytes into it before tracking. The UDP copy
    // check reads it from offset 0, and the QUIC cases place a payload at caplen minus app_len.
    std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(1500, 0);

    // The packet's active flow after tracking it, null when it has none.
    NativeFlow* track(const PacketSpec& s, NativeParsedPacket p) {
        RawPacket rec;
        rec.timestamp = s.ts;
        rec.caplen = static_cast<std::uint32_t>(p.caplen);
        rec.wirelen = static_cast<std::uint32_t>(p.wirelen);
        rec.data = frame.data();
        // Kept because p is moved into track_packet; the copy still supplies the addresses, ports
        // and protocol for the lookup.
        const NativeParsedPacket copy = p;
        track_packet(std::make_unique<NativeParsedPacket>(std::move(p)), rec, config, manager, stats);
        // A packet with neither IPv4 nor IPv6, like the ARP one below, has no key, so null is
        // returned without a lookup.
        if (!copy.has_ip && !copy.has_ip6) return nullptr;
        // The key uses this packet's own source and destination, yet replies still get the flow
        // back, as the client SYN in the server-first test does.
        return manager.flows.find(FlowKeyView(packet_src_ip(copy), packet_src_port(copy),
                                              packet_dst_ip(copy), packet_dst_port(copy),
                                              static_cast<std::uint8_t>(copy.ip.proto), 0));
    }
    NativeFlow* track(const PacketSpec& s) { return track(s, make_packet(s)); }
};

// Flags are TCP bit values: 0x02 SYN, 0x10 ACK, 0x08 PSH, 0x01 FIN, 0x04 RST, so 0x18 is PSH+ACK
// and 0x12 SYN+ACK. len becomes the payload length.
PacketSpec segment(bool from_client, std::int64_t flags, std::int64_t seq, std::int64_t len) {
    PacketSpec s = from_client ? kClient : reply(kClient);
    s.flags = flags;
    s.seq = seq;
    s.app_len = len;
    return s;
}

}  // namespace

// Each case feeds its segments in order, and client_next is the next expected client sequence. A
// SYN at 1000 expects 1001; 100 bytes at 1001 expect 1101; the same 100 bytes again are a
// retransmission. With 1100 expected, one byte or none at 1099 is an uncounted keep-alive, but
// with FIN the byte counts and FIN adds one, giving 1101. For wrap-around, 0xFFFFFFE0+16 and then
// +32 expect 0x10 mod 2^32, and resending 0xFFFFFFE0 is still old data.
TEST(PacketTracking, RetransmissionsAndKeepAlives) {
    struct Step {
        bool client;
        std::int64_t flags, seq, len;
        bool added;
        std::int64_t retrans;  // flow's count after the step
    };
    struct Case {
        const char* what;
        bool filter_retrans;
        std::vector<Step> steps;
        std::uint32_t client_next;
    } cases[] = {
        {"syn, data, same data again", true,
         {{true, 0x02, 1000, 0, true, 0}, {true, 0x18, 1001, 100, true, 0},
          {true, 0x18, 1001, 100, false, 1}},
         1101},
        {"kept when not filtered", false,
         {{true, 0x02, 1000, 0, true, 0}, {true, 0x18, 1001, 100, true, 0},
          {true, 0x18, 1001, 100, true, 1}},
         1101},
        {"segment inside data already seen", true,
         {{true, 0x18, 1000, 100, true, 0}, {true, 0x18, 1010, 50, false, 1}}, 1100},
        {"keep-alive of one byte at expected-1", true,
         {{true, 0x18, 1000, 100, true, 0}, {true, 0x10, 1099, 1, true, 0},
          {true, 0x10, 1099, 0, true, 0}},
         1100},
        {"one byte at expected-1 with FIN is no keep-alive", true,
         {{true, 0x18, 1000, 100, true, 0}, {true, 0x11, 1099, 1, true, 0}}, 1101},
        {"pure ACKs never touch the sequence state", true,
         {{true, 0x10, 5, 0, true, 0}, {true, 0x18, 1000, 10, true, 0}, {true, 0x10, 5, 0, true, 0},
          {true, 0x10, 1000, 0, true, 0}},
         1010},
        {"wrap-around", true,
         {{true, 0x18, 0xFFFFFFE0, 16, true, 0}, {true, 0x18, 0xFFFFFFF0, 32, true, 0},
          {true, 0x18, 0xFFFFFFE0, 16, false, 1}},
         0x10},
        {"directions are separate", true,
         {{true, 0x18, 1000, 100, true, 0}, {false, 0x18, 1000, 100, true, 0},
          {false, 0x18, 1000, 100, false, 1}},
         1100},
        {"sequence read modulo 2^32", true,
         {{true, 0x18, 0x1000003E8, 10, true, 0}, {true, 0x18, 1000, 10, false, 1}}, 1010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tracker t;
        // With filtering off, a retransmission is stored but still counted, as the second case
        // shows.
        t.config.filter_retrans = c.filter_retrans;
        std::int64_t filtered = 0;
        std::size_t stored = 0;
        for (const auto& s : c.steps) {
            NativeFlow* f = t.track(segment(s.client, s.flags, s.seq, s.len));
            // Even a dropped segment finds the flow created by an earlier step, so null is never
            // expected here.
            ASSERT_NE(f, nullptr);
            // Running totals: each kept step adds one stored packet and each dropped step one
            // filtered packet, and both are checked after every step.
            stored += s.added;
            filtered += !s.added;
            EXPECT_EQ(f->packets.size(), stored);
            EXPECT_EQ(f->metrics.retrans_count, s.retrans);
            EXPECT_EQ(t.stats.packets_filtered, filtered);
        }
        // There is only one flow. Direction 1 is the direction whose packet created it, which is
        // the client in every case.
        EXPECT_EQ(t.manager.get_all_flows()[0]->next_seq.find(1), c.client_next);
    }
}

TEST(PacketTracking, DroppedRetransmissionLeavesTcpStateAlone) {
    // The server's packet creates the flow, so the server is direction +1
    // and its state is the flow's client_tcp_state.
    Tracker t;
    // The SYN+ACK at 500 makes the server expect 501. The data then runs to 511, and the FIN at
    // 511 expects 512.
    t.track(segment(false, 0x12, 500, 0));
    t.track(segment(false, 0x18, 501, 10));
    NativeFlow* f = t.track(segment(false, 0x11, 511, 0));
    EXPECT_EQ(f->key.src_ip, "10.0.0.2");
    EXPECT_EQ(f->client_tcp_state, TcpDirState::FIN_SENT);
    f = t.track(segment(false, 0x12, 500, 0));  // old SYN+ACK: dropped, not applied
    // It is still counted as a retransmission, since 500 lies before the expected 512.
    EXPECT_EQ(f->metrics.retrans_count, 1);
    EXPECT_EQ(f->client_tcp_state, TcpDirState::FIN_SENT);
    f = t.track(segment(false, 0x10, 512, 0));
    EXPECT_EQ(f->client_tcp_state, TcpDirState::CLOSED);
    // A client SYN sets the other direction, which is stored as server_tcp_state.
    f = t.track(segment(true, 0x02, 9, 0));
    EXPECT_EQ(f->server_tcp_state, TcpDirState::SYN_SENT);
    // Five of the six segments are stored: every one but the dropped SYN+ACK.
    EXPECT_EQ(f->packets.size(), 5u);
}

// The RST filter drops any segment with the RST bit, with or without ACK. The ACK filter drops
// only a bare ACK, with no other flag, no payload and no options. Each filter acts only when its
// option is on.
TEST(PacketTracking, TcpFilters) {
    struct Case {
        const char* what;
        bool filter_rst, filter_ack;
        std::int64_t flags, len;
        bool options, dropped;
    } cases[] = {
        {"rst", true, false, 0x04, 0, false, true},
        {"rst+ack", true, false, 0x14, 0, false, true},
        {"rst kept without the option", false, true, 0x04, 0, false, false},
        {"bare ack", false, true, 0x10, 0, false, true},
        {"ack with timestamp option", false, true, 0x10, 0, true, false},
        {"ack+psh", false, true, 0x18, 0, false, false},
        {"ack with data", false, true, 0x10, 5, false, false},
        {"bare ack kept without the option", true, false, 0x10, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tracker t;
        t.config.filter_rst = c.filter_rst;
        t.config.filter_ack = c.filter_ack;
        NativeParsedPacket p = make_packet(segment(true, c.flags, 1, c.len));
        // The 12-byte option string is the case's timestamp option; with it the ACK is no longer
        // bare.
        if (c.options) p.tcp.options = std::string("\x01\x01\x08\x0a\0\0\0\1\0\0\0\2", 12);
        // kClient supplies only the timestamp here; the flags and length come from p.
        t.track(kClient, std::move(p));
        EXPECT_EQ(t.stats.packets_filtered, c.dropped ? 1 : 0);
        EXPECT_EQ(t.manager.flow_count(), c.dropped ? 0u : 1u);  // dropped before the lookup
    }
}

TEST(PacketTracking, RecordFieldsAndUntrackedPackets) {
    Tracker t;
    // Each byte holds its own index mod 256, so a copied byte shows which frame offset it came
    // from.
    for (std::size_t i = 0; i < t.frame.size(); ++i) t.frame[i] = static_cast<std::uint8_t>(i);
    PacketSpec udp{.l4 = L4::udp, .ts = 2.5, .wirelen = 90};
    NativeParsedPacket p = make_packet(udp);
    // The record takes caplen 64 and wirelen 90 from this packet, but its timestamp from the
    // spec's 2.5.
    p.caplen = 64;
    p.timestamp = 0;  // the record's values win
    NativeFlow* f = t.track(udp, std::move(p));
    ASSERT_NE(f, nullptr);
    const NativeParsedPacket& stored = f->packets.back();
    EXPECT_EQ(stored.timestamp, 2.5);
    EXPECT_EQ(stored.caplen, 64);
    EXPECT_EQ(stored.wirelen, 90);
    // A UDP packet keeps caplen bytes of the frame, copied from offset 0, so byte 63 is 63.
    ASSERT_EQ(stored.raw_frame.size(), 64u);
    EXPECT_EQ(stored.raw_frame[63], 63);

    f = t.track(kClient);  // TCP: no frame copy
    EXPECT_TRUE(f->packets.back().raw_frame.empty());

    // An ARP packet creates no flow (the count stays at the UDP and TCP flows) and is not counted
    // as filtered.
    NativeParsedPacket arp;
    arp.has_arp = true;
    const ProcessStats before = t.stats;
    t.track(PacketSpec{}, arp);
    EXPECT_EQ(t.manager.total_flow_count(), 2u);
    EXPECT_EQ(t.stats.packets_filtered, before.packets_filtered);
}

// Tagging a later UDP packet needs a flow already marked QUIC, a payload of at least 2 bytes, and
// a first byte with 0x80 clear and 0x40 set. It also needs room for the learned DCID after that
// byte: 8 bytes fit in a payload of 9 but not 8. Bit 0x20 is the spin bit (0x61 against 0x41). A
// learned length of 0 still tags, with an empty DCID.
TEST(PacketTracking, QuicShortHeaders) {
    // UDP payload at offset caplen - app_len of the frame.
    struct Case {
        const char* what;
        std::uint8_t first;
        std::int64_t app_len;
        std::int32_t learned_dcid;
        bool quic_flow, tagged;
        bool spin;
    } cases[] = {
        {"short header 0x41", 0x41, 40, 8, true, true, false},
        {"spin bit", 0x61, 40, 8, true, true, true},
        {"long header form bit", 0x80, 40, 8, true, false, false},
        {"fixed bit clear", 0x3f, 40, 8, true, false, false},
        {"dcid longer than the payload", 0x41, 8, 8, true, false, false},
        {"dcid just fits", 0x41, 9, 8, true, true, false},
        {"payload below 2 bytes", 0x41, 1, 0, true, false, false},
        {"no dcid learned", 0x41, 10, 0, true, true, false},
        {"not a quic flow", 0x41, 40, 8, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tracker t;
        PacketSpec s{.l4 = L4::udp, .wirelen = 100};
        if (c.quic_flow) {
            // A parsed packet flagged has_quic creates the flow, marks it QUIC and teaches it the
            // DCID length.
            NativeParsedPacket initial = make_packet(s);
            initial.has_quic = true;
            initial.quic.dcid_len = c.learned_dcid;
            NativeFlow* f = t.track(s, std::move(initial));
            EXPECT_TRUE(f->is_quic);
            EXPECT_EQ(f->quic_dcid_len, c.learned_dcid);
        }
        // wirelen 100 puts the payload at 100 - app_len, for example at byte 60 when app_len is
        // 40.
        const std::size_t off = 100 - static_cast<std::size_t>(c.app_len);
        t.frame[off] = c.first;
        // The 20 bytes after the first are 0xa1 upward, so the DCID must start at the byte right
        // after the first.
        for (std::size_t i = 1; i <= 20; ++i) t.frame[off + i] = static_cast<std::uint8_t>(0xa0 + i);
        // The reply direction still uses the DCID length that the client's packet taught.
        PacketSpec later = reply(s);
        later.app_len = c.app_len;
        NativeFlow* f = t.track(later);
        const NativeParsedPacket& p = f->packets.back();
        EXPECT_EQ(p.has_quic, c.tagged);
        if (!c.tagged) continue;
        EXPECT_FALSE(p.quic.is_long_header);
        EXPECT_EQ(p.quic.spin_bit, c.spin);
        EXPECT_EQ(p.quic.dcid_len, c.learned_dcid);
        ASSERT_EQ(p.quic.dcid.size(), static_cast<std::size_t>(c.learned_dcid));
        for (std::size_t i = 0; i < p.quic.dcid.size(); ++i)
            EXPECT_EQ(static_cast<std::uint8_t>(p.quic.dcid[i]), 0xa1 + i);
        EXPECT_EQ(p.quic.packet_type_str, "1-RTT");
        EXPECT_EQ(p.quic.version, 0);
    }
}

// Each long-header QUIC packet with a nonzero DCID length replaces the learned length; a length of
// 0 leaves it as it was.
TEST(PacketTracking, LatestLongHeaderWins) {
    Tracker t;
    PacketSpec s{.l4 = L4::udp};
    for (std::int64_t len : {8, 0, 4}) {
        NativeParsedPacket p = make_packet(s);
        p.has_quic = true;
        p.quic.dcid_len = len;
        t.track(s, std::move(p));
    }
    NativeParsedPacket short_header = make_packet(s);
    short_header.has_quic = true;
    short_header.quic.is_long_header = false;
    short_header.quic.dcid_len = 12;
    NativeFlow* f = t.track(s, std::move(short_header));
    EXPECT_EQ(f->quic_dcid_len, 4);  // 0 keeps the last; a short header teaches nothing

    // A short header on a new flow does not mark that flow QUIC.
    Tracker other;
    NativeParsedPacket lone = make_packet(s);
    lone.has_quic = true;
    lone.quic.is_long_header = false;
    EXPECT_FALSE(other.track(s, std::move(lone))->is_quic);
}
