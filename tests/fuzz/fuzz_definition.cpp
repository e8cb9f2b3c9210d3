// One protocol definition file, loaded next to a fixed link table, then used
// to decode a few packets. The input is the YAML text up to the first NUL;
// what follows is one more packet. The loaded protocol is the first layer
// of link type 147 and may also replace a built-in one by its name.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "engine/protocol_engine.hpp"
#include "engine/yaml_loader.hpp"
#include "fuzz_input.hpp"

namespace {

constexpr std::int32_t kFuzzedLink = 147;

const std::vector<std::string>& packets() {
    static const std::vector<std::string> p = {
        unhex("0000000000020000000000010800"
              "4500003c00010000401100000a0000010a000002d43500350028000000070100000100000000000007"
              "6578616d706c6503636f6d0000010001"),
        unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
        unhex("ffffffffffffffff"),
        std::string(),
    };
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    YamlLoader loader;
    loader.link_types = {{1, "ethernet"}, {101, "raw_ip"}};
    try {
        const MemoryFile file(input.substr(0, nul));
        loader.load_file(file.path());
    } catch (const std::exception&) {
        return 0;  // a refused definition (YAML syntax, missing keys, bad types)
    }
    if (loader.protocols.empty()) return 0;
    loader.link_types[kFuzzedLink] = loader.protocols.begin()->first;
    const ProtocolEngine engine(loader);

    std::vector<std::string> inputs = packets();
    if (nul != std::string::npos) inputs.push_back(input.substr(nul + 1));
    for (const std::string& bytes : inputs) {
        const auto packet = exact_copy(bytes);
        for (const std::int32_t lt : {kFuzzedLink, 1, 101}) {
            for (const std::int32_t mode : {0, 1}) engine.parse_packet_struct(packet.get(), bytes.size(), lt, true, mode);
        }
    }
    return 0;
}
