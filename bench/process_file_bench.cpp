// File processing natively, in stages: reading and decoding every record
// (each packet dropped at once), then the whole of process_file (the
// packets kept in their flows). Splits the time of a run between decoding
// and tracking without the interpreter in the way, and times freeing them.
//
//   process_file_bench capture-file [protocols-dir] [--process-only]
//
// --process-only skips the decoding pass, so that a profile of the run
// holds process_file alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capture/pcap_reader.hpp"
#include "engine/protocol_engine.hpp"
#include "engine/yaml_loader.hpp"
#include "flow/process_file.hpp"

namespace {

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    bool process_only = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--process-only")
            process_only = true;
        else
            args.emplace_back(argv[i]);
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: process_file_bench capture-file [protocols-dir] [--process-only]\n");
        return 2;
    }
    const std::string path = args[0];
    YamlLoader loader;
    loader.load_directory(args.size() > 1 ? args[1] : ZELVORIN_SOURCE_DIR "/protocols");
    const ProtocolEngine engine(loader);
    const ProcessConfig config;

    NativePcapReader reader(path);
    reader.open();
    std::uint64_t records = 0, layers = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (const auto r = process_only ? std::nullopt : reader.next_packet()) {
        const NativeParsedPacket p = engine.parse_packet_struct(
            r->data, r->caplen, static_cast<std::int32_t>(r->link_type), config.save_raw_bytes,
            config.app_layer_mode);
        ++records;
        layers += p.has_tcp + p.has_udp;  // keeps the decode from being optimised away
    }
    const double decode = since(t0);
    reader.close();

    NativeFlowManager manager;
    const long rss0 = peak_rss_kib();
    t0 = std::chrono::steady_clock::now();
    const ProcessStats stats = process_file(path, engine, nullptr, config, manager);
    const double whole = since(t0);
    std::uint64_t stored = 0;
    for (const NativeFlow* f : manager.get_all_flows()) stored += static_cast<std::uint64_t>(f->metrics.packet_count);
    const double grown = double(peak_rss_kib() - rss0) * 1024.0;
    t0 = std::chrono::steady_clock::now();
    manager.clear();  // every flow and stored packet freed
    const double freeing = since(t0);

    std::printf("records %llu transport %llu decode-only %.3f s (%.0f ns/record)\n",
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(layers), decode,
                decode * 1e9 / double(records ? records : 1));
    const double processed = double(stats.packets_processed ? stats.packets_processed : 1);
    std::printf("process_file %.3f s (%.0f ns/record) flows %lld stored %llu bytes/stored %.0f free %.3f s\n",
                whole, whole * 1e9 / processed, static_cast<long long>(stats.flows_created),
                static_cast<unsigned long long>(stored), stored ? grown / double(stored) : 0.0, freeing);
    std::fflush(stdout);
    std::_Exit(0);
}
