// The record walk with the shipped definitions: the first byte picks one of
// the link types of the shipped table, the second the application-layer
// mode and whether raw bytes are kept; the rest is the packet.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/protocol_engine.hpp"
#include "engine/yaml_loader.hpp"
#include "fuzz_input.hpp"

namespace {

struct Shipped {
    YamlLoader loader;
    std::unique_ptr<ProtocolEngine> engine;
    std::vector<std::int32_t> link_types;
    Shipped() {
        loader.load_directory(ZELVORIN_SOURCE_DIR "/protocols");
        engine = std::make_unique<ProtocolEngine>(loader);
        for (const auto& [lt, name] : loader.link_types) link_types.push_back(lt);
        link_types.push_back(147);  // one the table does not know
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Shipped shipped;
    FuzzInput in(data, size);
    const std::int32_t link_type = shipped.link_types[in.byte() % shipped.link_types.size()];
    const std::uint8_t mode = in.byte();
    const std::string bytes = in.rest();
    const auto packet = exact_copy(bytes);
    const NativeParsedPacket p = shipped.engine->parse_packet_struct(packet.get(), bytes.size(), link_type,
                                                                     (mode & 4) != 0, mode & 3);
    FUZZ_CHECK(p.raw_data.empty() || p.raw_data.size() == bytes.size());
    return 0;
}
