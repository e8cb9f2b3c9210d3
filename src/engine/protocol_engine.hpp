// The decoding engine: the walks over a packet's layers, the generic
// YAML-driven layer parse, and the tables of built-in fast parsers and record
// fillers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "engine/field_value.hpp"
#include "engine/packet.hpp"
#include "engine/yaml_loader.hpp"

// Result of decoding one layer from its definition.
struct LayerResult {
    FieldMap fields;
    std::uint64_t consumed = 0;  // header bytes; the next layer starts here
    std::string next_protocol;   // empty ends the walk
};

using TlsStash = std::map<std::string, FieldMap>;

class ProtocolEngine {
public:
    // What a fast parser returns. consumed 0 with an empty next_protocol
    // declines the layer: the walk then decodes it from its definition.
    struct FastResult {
        std::uint64_t consumed = 0;
        std::string next_protocol;
        bool clamp_to_ip_len = false;
    };

    // What a record filler receives for one generically decoded layer.
    struct SlowFillContext {
        NativeParsedPacket* packet = nullptr;
        FieldMap* fields = nullptr;
        const std::uint8_t* data = nullptr;
        std::uint64_t consumed = 0;
        std::uint64_t remaining = 0;
        bool* tls_stashed = nullptr;
        TlsStash* tls_stash = nullptr;
        const std::string* protocol = nullptr;
    };

    // (layer bytes, length, limit, packet)
    using FastParser =
        std::function<FastResult(const std::uint8_t*, std::size_t, std::size_t, NativeParsedPacket&)>;
    using SlowFiller = std::function<void(SlowFillContext&)>;

    explicit ProtocolEngine(const YamlLoader& loader);

    LayerResult parse_layer(const std::string& protocol, const std::uint8_t* data, std::size_t len,
                            const std::uint8_t* message, std::size_t message_len) const;

    const YamlLoader& loader;
    std::unordered_map<std::string, FastParser> fast_parsers;
    std::unordered_map<std::string, SlowFiller> slow_fillers;
};
