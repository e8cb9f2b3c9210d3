// The flow path: a sequence of packets decoded with the shipped definitions,
// tracked into a small flow table (so that it fills), then the features and
// the aggregated protocol information of every flow.
//
// Input: one byte of configuration, then packets, each a link-type byte, a
// time step byte, a little-endian 16-bit length and that many bytes.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/protocol_engine.hpp"
#include "engine/yaml_loader.hpp"
#include "flow/flow.hpp"
#include "flow/flow_aggregation.hpp"
#include "flow/flow_features.hpp"
#include "flow/flow_manager.hpp"
#include "flow/process_file.hpp"
#include "fuzz_input.hpp"

namespace {

struct Shipped {
    YamlLoader loader;
    std::unique_ptr<ProtocolEngine> engine;
    Shipped() {
        loader.load_directory(ZELVORIN_SOURCE_DIR "/protocols");
        engine = std::make_unique<ProtocolEngine>(loader);
    }
};

constexpr std::uint32_t kLinkTypes[] = {1, 0, 101, 113, 239, 276};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Shipped shipped;
    FuzzInput in(data, size);
    const std::uint8_t cfg = in.byte();
    NativeFlowManagerConfig flow_config;
    flow_config.max_flows = 1 + (cfg & 7);
    flow_config.udp_timeout = (cfg & 8) ? 0.5 : 0.0;
    NativeFlowManager manager(flow_config);
    ProcessConfig config;
    config.filter_ack = cfg & 16;
    config.filter_rst = cfg & 32;
    config.filter_retrans = !(cfg & 64);
    config.app_layer_mode = (cfg & 128) ? 1 : 0;

    ProcessStats stats;
    double time = 1.0;
    while (in.size() > 0 && stats.packets_processed < 256) {
        const std::uint32_t link_type = kLinkTypes[in.byte() % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
        time += in.byte() * 0.01;
        const std::size_t len = in.u16();
        const std::string bytes = in.bytes(len);
        const auto frame = exact_copy(bytes);
        RawPacket record;
        record.timestamp = time;
        record.data = frame.get();
        record.caplen = static_cast<std::uint32_t>(bytes.size());
        record.wirelen = record.caplen;
        record.link_type = link_type;
        ++stats.packets_processed;
        auto packet = std::make_unique<NativeParsedPacket>(shipped.engine->parse_packet_struct(
            frame.get(), bytes.size(), static_cast<std::int32_t>(link_type), config.save_raw_bytes,
            config.app_layer_mode));
        track_packet(std::move(packet), record, config, manager, stats);
    }

    std::int64_t stored = 0;
    for (const NativeFlow* flow : manager.get_all_flows()) {
        stored += flow->metrics.packet_count;
        const NativeFlowFeatures f = flow->compute_features();
        FUZZ_CHECK(f.packet_count == flow->metrics.packet_count && f.duration >= 0.0);
        aggregate_flow_info(*flow, *shipped.engine);
    }
    FUZZ_CHECK(static_cast<std::int64_t>(manager.flow_count()) <= flow_config.max_flows);
    FUZZ_CHECK(stored + stats.packets_filtered + stats.untracked_table_full <= stats.packets_processed);
    return 0;
}
