// Whole-file processing: which filter question each record gets, and what a
// failure inside the loop leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/protocol_engine.hpp"
#include "engine/yaml_loader.hpp"
#include "flow/process_file.hpp"
#include "packet_bytes.hpp"

namespace {

// Ethernet, IPv4 10.0.0.1 -> 10.0.0.2, TCP 40000 -> 80, a bare ACK.
const Bytes kAck = hex("020000000002 020000000001 0800"
                       "45000028 00010000 4006 0000 0a000001 0a000002"
                       "9c400050 00000001 00000000 5010ffff 00000000");

// Appends v little-endian, the byte order that the 0xa1b2c3d4 magic written this way declares.
void put32(std::vector<char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A classic little-endian Ethernet capture of the frames.
std::string write_capture(const std::vector<Bytes>& frames) {
    // Global header: magic, version 2.4, zone, accuracy, snapshot length 65535, and link type 1
    // for Ethernet.
    std::vector<char> out;
    put32(out, 0xa1b2c3d4);
    put32(out, 0x00040002);
    put32(out, 0);
    put32(out, 0);
    put32(out, 65535);
    put32(out, 1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Seconds stay fixed and the microseconds field carries the frame index, so records lie
        // one microsecond apart and index_of reads the index back.
        put32(out, 1700000000);
        put32(out, static_cast<std::uint32_t>(i));
        put32(out, static_cast<std::uint32_t>(frames[i].size()));
        put32(out, static_cast<std::uint32_t>(frames[i].size()));
        out.insert(out.end(), frames[i].begin(), frames[i].end());
    }
    // The name depends only on the process id, so every call in one process writes the same file;
    // the QUIC test overwrites the fixture's capture this way.
    const auto path = std::filesystem::temp_directory_path() /
                      ("zelvorin_process_" + std::to_string(::getpid()) + ".pcap");
    std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return path.string();
}

// Counts this process's open descriptors through Linux's /proc. The iterator's own descriptor is
// counted in every call alike, so two counts can be compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Answers with a verdict per record and counts the questions.
struct ScriptedFilter final : RecordFilter {
    // Picks which hook the code under test should call: matches_raw when true, matches_decoded
    // otherwise.
    bool raw = false;
    std::function<bool(const RawPacket&)> verdict;
    // Mutable because both hooks are const; each records how often it was asked.
    mutable int raw_calls = 0, decoded_calls = 0;

    bool raw_capable() const override { return raw; }
    bool matches_raw(const RawPacket& r) const override {
        ++raw_calls;
        return verdict(r);
    }
    bool matches_decoded(const RawPacket& r) const override {
        ++decoded_calls;
        return verdict(r);
    }
};

// Each test gets protocol definitions from the source tree and a capture of four identical bare
// ACKs, which all belong to one flow.
struct ProcessFile : ::testing::Test {
    void SetUp() override {
        loader.load_directory(std::string(ZELVORIN_SOURCE_DIR) + "/protocols");
        path = write_capture({kAck, kAck, kAck, kAck});
    }
    void TearDown() override { std::filesystem::remove(path); }

    YamlLoader loader;
    std::string path;
};

// The record's index, from its timestamp's fraction (one microsecond apart).
int index_of(const RawPacket& r) { return static_cast<int>((r.timestamp - 1700000000.0) * 1e6 + 0.5); }

}  // namespace

// The verdict is true for indexes 0 and 2, so two of the four records are filtered and two reach
// the flow. Each record is asked exactly once, through the hook that raw_capable selects.
TEST_F(ProcessFile, RawCapableFiltersAreAskedBeforeDecodingTheOthersAfter) {
    const ProtocolEngine engine(loader);
    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw" : "decoded");
        ScriptedFilter filter;
        filter.raw = raw;
        filter.verdict = [](const RawPacket& r) { return index_of(r) % 2 == 0; };
        NativeFlowManager manager;
        const ProcessStats stats = process_file(path, engine, &filter, ProcessConfig{}, manager);
        EXPECT_EQ(stats.packets_processed, 4);
        EXPECT_EQ(stats.packets_filtered, 2);
        EXPECT_EQ(stats.flows_created, 1);
        EXPECT_EQ(filter.raw_calls, raw ? 4 : 0);
        EXPECT_EQ(filter.decoded_calls, raw ? 0 : 4);
        ASSERT_EQ(manager.flow_count(), 1u);
        EXPECT_EQ(manager.get_all_flows()[0]->metrics.packet_count, 2);
    }
}

// Record 2's filter throws after records 0 and 1 are tracked. Those flows stay, the exception
// leaves process_file, and the unchanged descriptor count shows the capture was closed.
TEST_F(ProcessFile, FailureLeavesTheLoopClosesTheFileAndKeepsTheFlows) {
    const ProtocolEngine engine(loader);
    ScriptedFilter filter;
    filter.verdict = [](const RawPacket& r) {
        if (index_of(r) == 2) throw std::runtime_error("filter failed");
        return true;
    };
    NativeFlowManager manager;
    const std::size_t before = open_descriptors();
    EXPECT_THROW(process_file(path, engine, &filter, ProcessConfig{}, manager), std::runtime_error);
    EXPECT_EQ(open_descriptors(), before);
    ASSERT_EQ(manager.flow_count(), 1u);
    EXPECT_EQ(manager.get_all_flows()[0]->metrics.packet_count, 2);
}

// A missing file throws before any flow exists; a null filter is accepted.
TEST_F(ProcessFile, OpenErrorsPropagate) {
    const ProtocolEngine engine(loader);
    NativeFlowManager manager;
    EXPECT_THROW(process_file(path + ".absent", engine, nullptr, ProcessConfig{}, manager), std::runtime_error);
    EXPECT_EQ(manager.total_flow_count(), 0u);
}

namespace {

// Ethernet, IPv4 10.0.0.1 -> 10.0.0.2 (or back), UDP with `payload`.
Bytes udp_frame(bool from_client, std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
    // Writes 16-bit fields big-endian. The IPv4 total length counts 20 header bytes, 8 UDP bytes
    // and the payload, the UDP length counts 8 plus the payload, and both checksums are zero.
    const auto be16 = [](std::size_t v) { return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; };
    const Bytes a = hex("0a000001"), b = hex("0a000002");
    return cat({hex("020000000002 020000000001 0800 4500"), be16(28 + payload.size()), hex("00010000 4011 0000"),
                from_client ? a : b, from_client ? b : a, be16(sport), be16(dport), be16(8 + payload.size()),
                hex("0000"), payload});
}

}  // namespace

// Tracking gives a QUIC flow's short-header packet a record of its own,
// after decoding. The layers stored, and those the next decode into the
// same record resets, must be taken from the record as tracking left it:
// the tagged packet keeps its QUIC record, the plain datagram after it
// carries none.
TEST_F(ProcessFile, LayersChangedByTrackingAreStoredAndReset) {
    // A long-header packet (first byte 0xe0) carrying the 8-byte DCID a1..a8, which the short
    // header repeats right after its first byte 0x41.
    const Bytes handshake = hex("e0 00000001 08 a1a2a3a4a5a6a7a8 00 0011223344556677");
    const Bytes short_header = cat({hex("41 a1a2a3a4a5a6a7a8"), repeat(0x33, 20)});
    const Bytes plain = repeat(0x00, 24);
    // The handshake and the short header share one flow, followed by a plain datagram on it. The
    // last short header uses other ports, so its flow never saw a long header.
    const std::string capture =
        write_capture({udp_frame(true, 40000, 443, handshake), udp_frame(false, 443, 40000, short_header),
                       udp_frame(false, 443, 40000, plain), udp_frame(true, 5000, 6000, short_header)});
    const ProtocolEngine engine(loader);
    NativeFlowManager manager;
    process_file(capture, engine, nullptr, ProcessConfig{}, manager);
    std::filesystem::remove(capture);
    ASSERT_EQ(manager.flow_count(), 2u);
    const NativeFlow* quic = manager.get_all_flows()[0];
    const NativeFlow* other = manager.get_all_flows()[1];
    // The order of get_all_flows is not relied on.
    if (!quic->is_quic) std::swap(quic, other);
    ASSERT_TRUE(quic->is_quic);
    ASSERT_EQ(quic->packets.size(), 3u);
    ASSERT_EQ(other->packets.size(), 1u);

    const NativeParsedPacket& tagged = quic->packets[1];
    EXPECT_TRUE(tagged.has_quic);
    EXPECT_FALSE(tagged.quic.is_long_header);
    EXPECT_EQ(tagged.quic.packet_type_str, "1-RTT");
    EXPECT_EQ(tagged.quic.dcid, text(hex("a1a2a3a4a5a6a7a8")));
    const NativeQUICInfo none;
    // The plain datagram, whose first byte 0x00 has 0x40 clear, and the short header on the
    // non-QUIC flow must both hold default QUIC fields rather than the tagged packet's.
    for (const NativeParsedPacket* p : {&quic->packets[2], &other->packets[0]}) {
        EXPECT_FALSE(p->has_quic);
        EXPECT_EQ(p->quic.packet_type_str, none.packet_type_str);
        EXPECT_EQ(p->quic.dcid, none.dcid);
        EXPECT_EQ(p->quic.dcid_len, none.dcid_len);
        EXPECT_EQ(p->quic.is_long_header, none.is_long_header);
        EXPECT_TRUE(p->has_udp);
    }
}
