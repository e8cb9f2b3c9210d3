// The flow record: add_packet, counters, sequences and the TCP state machine.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

#include "flow/flow.hpp"
#include "flow/flow_features.hpp"
#include "flow/flow_manager.hpp"
#include "flow_packets.hpp"

namespace {

// A flow created the way the table creates it, from its first packet.
NativeFlow flow_from(const PacketSpec& first) {
    NativeFlow f;
    NativeParsedPacket p = make_packet(first);
    f.key = {p.ip.src, p.ip.dst, static_cast<std::uint16_t>(first.sport),
             static_cast<std::uint16_t>(first.dport), 6, 0};
    f.start_time = f.end_time = first.ts;
    return f;
}

}  // namespace

// The client is whoever sent the flow's first packet: the key's source. Packets from it are stored
// with a positive sign and the reply with a negative one.
TEST(FlowRecord, DirectionsSignsAndCounters) {
    PacketSpec client{.wirelen = 74, .flags = 0x02, .app_len = 0};
    PacketSpec server = reply(client);
    // 0x12 is SYN|ACK and 0x18 below is PSH|ACK. These two packets and the client's bare SYN give
    // the flag counters checked at the end of the test.
    server.flags = 0x12;
    server.wirelen = 66;
    NativeFlow f = flow_from(client);

    PacketSpec data = client;
    data.flags = 0x18;
    data.app_len = 100;
    data.wirelen = 174;
    for (const PacketSpec& s : {client, server, data}) f.add_packet(make_packet(s));

    // In the packets make_packet builds, the IP length is 14 below the wire length and the
    // transport length is 20 above the application length. Each sequence then takes the packet's
    // direction sign, so the reply gives -66, -52 and -20.
    EXPECT_EQ(f.seq_packet_lengths(), (std::vector<std::int64_t>{74, -66, 174}));
    EXPECT_EQ(f.seq_ip_lengths(), (std::vector<std::int64_t>{60, -52, 160}));
    EXPECT_EQ(f.seq_trans_lengths(), (std::vector<std::int64_t>{20, -20, 120}));
    EXPECT_EQ(f.seq_app_lengths(), (std::vector<std::int64_t>{0, 0, 100}));  // 0 stays 0
    EXPECT_EQ(f.seq_payload_bytes(), (std::vector<std::int64_t>{0, 0, 100}));
    EXPECT_EQ(f.seq_tcp_flags(), (std::vector<std::int64_t>{0x02, 0x12, 0x18}));
    // is_client_to_server is stored per packet when it is added. It follows the same source match
    // that decides the sign.
    std::vector<bool> c2s;
    for (const auto& p : f.packets) c2s.push_back(p.is_client_to_server);
    EXPECT_EQ(c2s, (std::vector<bool>{true, false, true}));

    const NativeFlowMetrics& m = f.metrics;
    EXPECT_EQ(m.packet_count, 3);
    EXPECT_EQ(m.byte_count, 74 + 66 + 174);
    EXPECT_EQ(m.up_packet_count, 2);
    EXPECT_EQ(m.up_byte_count, 74 + 174);
    EXPECT_EQ(m.down_packet_count, 1);
    EXPECT_EQ(m.down_byte_count, 66);
    // SYN and SYN|ACK both carry the SYN bit, so syn_count is 2. SYN|ACK and PSH|ACK both carry
    // ACK, so ack_count is also 2.
    EXPECT_EQ(m.syn_count, 2);
    EXPECT_EQ(m.ack_count, 2);
    EXPECT_EQ(m.psh_count, 1);
    EXPECT_EQ(m.fin_count + m.rst_count + m.urg_count, 0);
}

TEST(FlowRecord, FlagCountersOnePerBit) {
    NativeFlow f = flow_from({});
    // Each of the six low flag bits appears once alone and once more in 0x3f, so every counter
    // ends at 2. 0xc0 sets only bits above them and adds to none of the counters.
    for (std::int64_t flags : {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x3f, 0xc0})
        f.add_packet(make_packet({.flags = flags}));
    const NativeFlowMetrics& m = f.metrics;
    for (std::int64_t c : {m.fin_count, m.syn_count, m.rst_count, m.psh_count, m.ack_count, m.urg_count})
        EXPECT_EQ(c, 2);
}

TEST(FlowRecord, Windows) {
    struct Case {
        std::vector<std::int64_t> wins;
        std::int64_t min, max, sum;
    } cases[] = {
        {{1000, 0, 500}, 500, 1000, 1500},  // the 0 resets min to "not set"
        {{0, 0}, 0, 0, 0},
        {{300, 200, 400}, 200, 400, 900},
        {{500, 0}, 0, 500, 500},
    };
    // min_window treats 0 as "not set". In {1000, 0, 500}, the 0 clears the 1000 and the 500 then
    // becomes the minimum. In {500, 0}, nothing follows the 0, so the minimum reads 0. max, sum
    // and the sequence keep zeros as ordinary values.
    for (const auto& c : cases) {
        NativeFlow f = flow_from({});
        for (auto w : c.wins) f.add_packet(make_packet({.win = w}));
        EXPECT_EQ(f.metrics.min_window, c.min);
        EXPECT_EQ(f.metrics.max_window, c.max);
        EXPECT_EQ(f.metrics.sum_window, c.sum);
        EXPECT_EQ(f.seq_tcp_windows(), c.wins);
    }
}

TEST(FlowRecord, UdpFlowHasNoTcpSequences) {
    // flow_from always writes protocol 6 into the key. The TCP sequences still stay empty here, so
    // they follow each packet's own layer rather than the key.
    NativeFlow f = flow_from({.l4 = L4::udp});
    for (int i = 0; i < 3; ++i) f.add_packet(make_packet({.l4 = L4::udp, .ts = double(i)}));
    EXPECT_TRUE(f.seq_tcp_flags().empty());
    EXPECT_TRUE(f.seq_tcp_windows().empty());
    for (auto* seq : {&f.seq_packet_lengths(), &f.seq_ip_lengths(), &f.seq_trans_lengths(),
                      &f.seq_app_lengths(), &f.seq_payload_bytes()})
        EXPECT_EQ(seq->size(), 3u);
    EXPECT_EQ(f.seq_timestamps().size(), 3u);
    // A UDP packet adds nothing to the window statistics, so max_window keeps its initial 0.
    EXPECT_EQ(f.metrics.max_window, 0);
}

TEST(FlowRecord, TimesAndIndices) {
    NativeFlow f = flow_from({.ts = 5});
    for (double t : {5.0, 3.0, 7.0, std::nan("")}) f.add_packet(make_packet({.ts = t}));
    // start_time is not lowered by the earlier 3.0. end_time moves up to 7.0, and the NaN, which
    // compares false, leaves it there.
    EXPECT_EQ(f.start_time, 5.0);
    EXPECT_EQ(f.end_time, 7.0);
    // Sequences keep timestamps in the order packets were added, unsorted.
    EXPECT_EQ(f.seq_timestamps()[1], 3.0);
    std::vector<std::int64_t> idx;
    for (const auto& p : f.packets) idx.push_back(p.packet_index);
    // packet_index counts additions from 0 in arrival order, independent of the timestamps.
    EXPECT_EQ(idx, (std::vector<std::int64_t>{0, 1, 2, 3}));

    // Copying a flow copies its packet records: the copies sit at different addresses but carry
    // the same index, timestamp and sequences.
    NativeFlow copy = f;
    ASSERT_EQ(copy.packets.size(), 4u);
    EXPECT_EQ(copy.packets[2].packet_index, 2);
    EXPECT_EQ(copy.packets[2].timestamp, 7.0);
    EXPECT_NE(&copy.packets[2], &f.packets[2]);
    EXPECT_EQ(copy.seq_packet_lengths(), f.seq_packet_lengths());
}

TEST(FlowRecord, StoredPacketsNeverMove) {
    // Pointers into packets must stay valid while packets are added. A container that reallocates
    // on growth, as std::vector does, would break this check.
    NativeFlow f = flow_from({});
    f.add_packet(make_packet({}));
    const NativeParsedPacket* first = &f.packets.front();
    for (int i = 0; i < 1000; ++i) f.add_packet(make_packet({.ts = double(i)}));
    EXPECT_EQ(&f.packets.front(), first);
    EXPECT_EQ(first->packet_index, 0);
}

TEST(FlowRecord, UnmatchedSourceCountsDown) {
    NativeFlow f = flow_from({});
    // Any source other than the key's source counts as downstream. So does a packet with no IP
    // layer at all (has_ip false).
    f.add_packet(make_packet({.src = "192.0.2.9", .dst = "10.0.0.1"}));
    NativeParsedPacket no_ip = make_packet({});
    no_ip.has_ip = false;
    f.add_packet(std::move(no_ip));
    EXPECT_EQ(f.metrics.down_packet_count, 2);
    EXPECT_FALSE(f.packets[0].is_client_to_server);
}

TEST(FlowRecord, ExtremeValuesWrapInsteadOfOverflowing) {
    NativeFlow f = flow_from({});
    f.metrics.byte_count = std::numeric_limits<std::int64_t>::max();
    f.metrics.syn_count = std::numeric_limits<std::int64_t>::max();
    // The reply's wire length is INT64_MIN, so its downstream negation wraps back to INT64_MIN.
    // syn_count starts at INT64_MAX, so one more SYN wraps it to INT64_MIN.
    PacketSpec s = reply(PacketSpec{});
    s.wirelen = std::numeric_limits<std::int64_t>::min();
    s.flags = 0x02;
    f.add_packet(make_packet(s));
    EXPECT_EQ(f.seq_packet_lengths().back(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(f.metrics.syn_count, std::numeric_limits<std::int64_t>::min());
}

TEST(TcpState, Transitions) {
    using S = TcpDirState;
    struct Case {
        std::uint8_t from;
        std::int64_t flags;
        std::uint8_t to;
    } cases[] = {
        {S::NONE, 0x02, S::SYN_SENT},        {S::CLOSED, 0x02, S::SYN_SENT},
        {S::NONE, 0x12, S::SYNACK_SENT},     {S::SYNACK_SENT, 0x01, S::FIN_SENT},
        {S::SYNACK_SENT, 0x11, S::FIN_SENT}, {S::FIN_SENT, 0x11, S::CLOSED},
        {S::FIN_SENT, 0x10, S::CLOSED},      {S::FIN_SENT, 0x14, S::RESET},
        {S::SYN_SENT, 0x11, S::SYN_SENT},    {S::NONE, 0x01, S::NONE},
        {S::SYNACK_SENT, 0x10, S::SYNACK_SENT}, {S::RESET, 0x10, S::RESET},
        {S::SYN_SENT, 0x04, S::RESET},       {S::FIN_SENT, 0x03, S::SYN_SENT},
        {S::CLOSED, 0x00, S::CLOSED},
    };
    // A bare SYN enters SYN_SENT from NONE, CLOSED and FIN_SENT. In 0x03, SYN takes precedence
    // over FIN. RST moves SYN_SENT and FIN_SENT to RESET, and RESET stays put on ACK. FIN moves
    // SYNACK_SENT to FIN_SENT but leaves SYN_SENT and NONE unchanged. Plain ACK closes only
    // FIN_SENT.
    for (const auto& c : cases)
        EXPECT_EQ(next_tcp_state(c.from, c.flags), c.to) << int(c.from) << " " << c.flags;
}

TEST(TcpState, Conversations) {
    struct Step {
        int dir;
        std::int64_t flags;
    };
    struct Case {
        std::vector<Step> steps;
        std::uint8_t client, server;
        bool closed;
    } cases[] = {
        {{}, TcpDirState::NONE, TcpDirState::NONE, true},
        // The bare-SYN side stays SYN_SENT; the responder walks to FIN_SENT.
        {{{1, 0x02}, {-1, 0x12}, {1, 0x11}, {-1, 0x11}}, TcpDirState::SYN_SENT, TcpDirState::FIN_SENT,
         false},
        {{{-1, 0x12}, {-1, 0x11}, {-1, 0x10}}, TcpDirState::NONE, TcpDirState::CLOSED, true},
        {{{-1, 0x12}, {-1, 0x01}, {-1, 0x14}}, TcpDirState::NONE, TcpDirState::RESET, false},
        {{{1, 0x02}, {7, 0x12}}, TcpDirState::SYN_SENT, TcpDirState::SYNACK_SENT, false},
    };
    // A flow that saw no TCP packets counts as closed. So does one with a CLOSED side while the
    // other is NONE, but a RESET side does not.
    for (const auto& c : cases) {
        NativeFlow f;
        for (const auto& s : c.steps) {
            NativeParsedPacket p;  // flags are read whether or not has_tcp is set
            p.tcp.flags = s.flags;
            // A direction of 1 updates client_tcp_state. Any other value updates server_tcp_state,
            // as the case with direction 7 shows.
            f.update_tcp_state(p, s.dir);
        }
        EXPECT_EQ(f.client_tcp_state, c.client);
        EXPECT_EQ(f.server_tcp_state, c.server);
        EXPECT_EQ(f.is_tcp_closed(), c.closed);
    }
}

TEST(TcpNextSeq, TwoDirections) {
    TcpNextSeq s;
    // A direction that was never stored is absent, not 0.
    EXPECT_FALSE(s.find(1));
    EXPECT_FALSE(s.find(-1));
    s.store(1, 1001);
    EXPECT_EQ(s.find(1), 1001u);
    EXPECT_FALSE(s.find(-1));
    // Storing again overwrites: direction 1 goes from 1001 to 7. The full 32-bit value 0xffffffff
    // is kept. size counts directions stored, not store calls.
    s.store(-1, 0xffffffffu);
    s.store(1, 7);
    EXPECT_EQ(s.find(1), 7u);
    EXPECT_EQ(s.find(-1), 0xffffffffu);
    EXPECT_EQ(s.size(), 2u);
    NativeFlow f;
    // next_seq is part of the flow, so copying the flow carries it along.
    f.next_seq = s;
    NativeFlow copy = f;
    EXPECT_EQ(copy.next_seq.find(-1), 0xffffffffu);
}

// The sequences hold each packet's values as it was added: a change made
// later through the stored record (Python's views) does not reach them,
// whether they were read before the change or only after it, in the flow
// or in a copy of it, and packets added after a read join them.
TEST(FlowRecord, SequencesKeepTheValuesPacketsWereAddedWith) {
    NativeFlow f = flow_from({});
    f.add_packet(make_packet({.wirelen = 100, .flags = 0x02, .win = 10}));
    EXPECT_EQ(f.seq_packet_lengths(), (std::vector<std::int64_t>{100}));
    f.add_packet(make_packet({.ts = 1, .wirelen = 200, .flags = 0x10, .win = 20, .app_len = 50}));
    NativeParsedPacket udp = make_packet({.l4 = L4::udp, .ts = 2, .wirelen = 300});
    udp.payload = "abc";  // payload bytes are counted apart from app_len
    f.add_packet(udp);

    // These edits go through the stored record after the packet was added. None of them may reach
    // the sequences: not the length, app_len, timestamp or window, not clearing has_tcp, and not
    // flipping the direction of packet 0.
    NativeParsedPacket& stored = f.packets[1];
    stored.wirelen = 9999;
    stored.app_len = 1;
    stored.timestamp = 50.0;
    stored.tcp.win = 1;
    stored.has_tcp = false;
    f.packets[0].is_client_to_server = false;
    const NativeFlow copy = f;
    for (const NativeFlow* g : {static_cast<const NativeFlow*>(&f), &copy}) {
        EXPECT_EQ(g->seq_packet_lengths(), (std::vector<std::int64_t>{100, 200, 300}));
        EXPECT_EQ(g->seq_app_lengths(), (std::vector<std::int64_t>{0, 50, 0}));
        EXPECT_EQ(g->seq_timestamps(), (std::vector<double>{0.0, 1.0, 2.0}));
        // The UDP packet's payload bytes come from its payload string (3 bytes), while its app
        // length stays 0.
        EXPECT_EQ(g->seq_payload_bytes(), (std::vector<std::int64_t>{0, 50, 3}));
        // Only the two TCP packets contribute flags and windows. Clearing has_tcp on packet 1
        // afterwards does not drop its entries.
        EXPECT_EQ(g->seq_tcp_flags(), (std::vector<std::int64_t>{0x02, 0x10}));
        EXPECT_EQ(g->seq_tcp_windows(), (std::vector<std::int64_t>{10, 20}));
        EXPECT_EQ(g->packets.size(), 3u);
    }
    EXPECT_EQ(copy.packets[1].wirelen, 9999);  // the copy has the changed record too

    f.add_packet(make_packet({.src = "10.0.0.2", .dst = "10.0.0.1", .wirelen = 40}));
    EXPECT_EQ(f.seq_packet_lengths(), (std::vector<std::int64_t>{100, 200, 300, -40}));
    EXPECT_EQ(f.compute_features().packet_lengths.n_up, 3);

    NativeFlow moved = std::move(f);
    EXPECT_EQ(moved.seq_packet_lengths().size(), 4u);
    // Assigning a fresh flow makes the moved-from object usable again, with an empty key and no
    // packets.
    f = NativeFlow{};
    f.add_packet(make_packet({.wirelen = 70}));
    EXPECT_EQ(f.seq_packet_lengths(), (std::vector<std::int64_t>{-70}));  // the empty key matches nothing
}

// Reading the sequences after every packet, as a caller that watches a flow
// grow does, extends them one packet at a time; their storage must still
// grow geometrically, or each read copies the whole sequence again.
TEST(FlowRecord, SequencesReadAfterEveryPacketGrowGeometrically) {
    constexpr int kRounds = 10000;
    NativeFlow f = flow_from({});
    std::set<std::size_t> lengths_caps, times_caps, flags_caps;
    std::vector<std::int64_t> want_lengths;
    std::int64_t udp = 0;
    for (int i = 0; i < kRounds; ++i) {
        // Every third packet (i % 3 == 0) is UDP: 3334 of the 10,000 rounds. Only the TCP packets
        // extend the window and flag sequences.
        const bool tcp = i % 3 != 0;  // some packets add to the TCP sequences too
        const bool up = i % 2 == 0;
        PacketSpec s{.l4 = tcp ? L4::tcp : L4::udp, .ts = double(i), .wirelen = 60 + i % 100,
                     .flags = i % 64, .win = i};
        // Odd rounds are replies, so their lengths come back negated, including the IP length 14 -
        // wirelen.
        if (!up) s = reply(s);
        f.add_packet(make_packet(s));
        const auto& lengths = f.seq_packet_lengths();
        ASSERT_EQ(lengths.size(), std::size_t(i + 1));
        ASSERT_EQ(lengths.back(), up ? s.wirelen : -s.wirelen) << i;
        ASSERT_EQ(f.seq_timestamps().back(), double(i));
        ASSERT_EQ(f.seq_ip_lengths().back(), up ? s.wirelen - 14 : 14 - s.wirelen);
        if (tcp) {
            ASSERT_EQ(f.seq_tcp_windows().back(), i);
            ASSERT_EQ(f.seq_tcp_flags().back(), i % 64);
        } else {
            ++udp;
        }
        want_lengths.push_back(up ? s.wirelen : -s.wirelen);
        // Each distinct capacity observed across the reads is recorded. Geometric growth keeps
        // this set small even though every round reads the sequence again.
        lengths_caps.insert(lengths.capacity());
        times_caps.insert(f.seq_timestamps().capacity());
        flags_caps.insert(f.seq_tcp_flags().capacity());
    }
    // Every value was read as it came; none moved or changed since.
    EXPECT_EQ(f.seq_packet_lengths(), want_lengths);
    for (auto* seq : {&f.seq_ip_lengths(), &f.seq_trans_lengths(), &f.seq_app_lengths(),
                      &f.seq_payload_bytes()})
        EXPECT_EQ(seq->size(), std::size_t(kRounds));
    // 10,000 rounds minus 3334 UDP rounds leaves 6666 window entries.
    EXPECT_EQ(f.seq_tcp_windows().size(), std::size_t(kRounds - udp));
    // Doubling from one gives 15 capacities up to 10,000; growth in fixed
    // steps would give thousands.
    EXPECT_LE(lengths_caps.size(), 20u);
    EXPECT_LE(times_caps.size(), 20u);
    EXPECT_LE(flags_caps.size(), 20u);
}
