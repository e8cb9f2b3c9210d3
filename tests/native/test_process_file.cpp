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

void put32(std::vector<char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A classic little-endian Ethernet capture of the frames.
std::string write_capture(const std::vector<Bytes>& frames) {
    std::vector<char> out;
    put32(out, 0xa1b2c3d4);
    put32(out, 0x00040002);
    put32(out, 0);
    put32(out, 0);
    put32(out, 65535);
    put32(out, 1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        put32(out, 1700000000);
        put32(out, static_cast<std::uint32_t>(i));
        put32(out, static_cast<std::uint32_t>(frames[i].size()));
        put32(out, static_cast<std::uint32_t>(frames[i].size()));
        out.insert(out.end(), frames[i].begin(), frames[i].end());
    }
    const auto path = std::filesystem::temp_directory_path() /
                      ("zelvorin_process_" + std::to_string(::getpid()) + ".pcap");
    std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return path.string();
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Answers with a verdict per record and counts the questions.
struct ScriptedFilter final : RecordFilter {
    bool raw = false;
    std::function<bool(const RawPacket&)> verdict;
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

TEST_F(ProcessFile, OpenErrorsPropagate) {
    const ProtocolEngine engine(loader);
    NativeFlowManager manager;
    EXPECT_THROW(process_file(path + ".absent", engine, nullptr, ProcessConfig{}, manager), std::runtime_error);
    EXPECT_EQ(manager.total_flow_count(), 0u);
}
