// The decoding engine: the walks over a packet's layers, the generic
// YAML-driven layer parse, and the tables of built-in fast parsers and record
// fillers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "engine/field_value.hpp"
#include "engine/name_table.hpp"
#include "engine/packet.hpp"
#include "engine/protocol_index.hpp"
#include "engine/yaml_loader.hpp"

struct _object;  // CPython's PyObject
using PyObject = _object;

// Result of decoding one layer from its definition.
struct LayerResult {
    FieldMap fields;
    std::uint64_t consumed = 0;  // header bytes; the next layer starts here
    std::string next_protocol;   // empty ends the walk
};

using TlsStash = std::map<std::string, FieldMap>;

// Layers one packet walk decodes at most.
inline constexpr int kMaxWalkLayers = 16;
// Sub-protocol parses nested inside one layer at most. Definitions may refer
// to themselves (a repeat or counted list whose item is the enclosing
// protocol); deeper parses yield empty results instead of exhausting the
// stack.
inline constexpr int kMaxLayerNesting = 64;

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
    using Resolved = ResolvedProtocol<FastParser, SlowFiller>;

    explicit ProtocolEngine(const YamlLoader& loader);

    // Decodes one layer from the named protocol's definition: its fields in
    // order, its header size and the next protocol. `message` is what DNS
    // compression pointers resolve against (a top-level layer is its own
    // message; nested parses pass theirs on). Never throws for packet data;
    // a protocol without definition gives an empty result.
    LayerResult parse_layer(const std::string& protocol, const std::uint8_t* data, std::size_t len,
                            const std::uint8_t* message, std::size_t message_len) const;
    // The same with the definition already looked up (null: empty result).
    LayerResult parse_layer(const ProtocolDef* def, const std::uint8_t* data, std::size_t len,
                            const std::uint8_t* message, std::size_t message_len) const;

    // The dict form of a packet, walked from its link type through the YAML
    // definitions only. Needs the interpreter; returns a new reference.
    PyObject* parse_packet(const std::uint8_t* data, std::size_t len, std::int32_t link_type,
                           bool save_raw_bytes, DictText text = DictText::strict) const;

    // The packet walked from its link-layer type into the typed records: a
    // fast parser where one is registered and accepts the layer, else the
    // layer's definition and its record filler (or `extra_layers`).
    // `app_layer_mode` 1 stops after transport unless a fast parser takes the
    // next layer (never TLS), 2 stops after transport, anything else decodes
    // on. Never throws for packet data; a throwing parser, filler or builder
    // discards the packet and propagates.
    NativeParsedPacket parse_packet_struct(const std::uint8_t* data, std::size_t len, std::int32_t link_type,
                                           bool save_raw_bytes, std::int32_t app_layer_mode) const;
    // The same walk into a record the caller keeps across packets: `out` is
    // first returned to its defaults (keeping the capacity of its texts and
    // lists) and then holds exactly what parse_packet_struct returns. After a
    // throw its contents are unspecified; the next call resets them, unless
    // it is told that some layers need no reset: `dirty_layers` (a mask in
    // the order of for_layers) names the layer records of `out` that may
    // differ from their defaults, and only those are reset.
    void parse_packet_struct_into(NativeParsedPacket& out, const std::uint8_t* data, std::size_t len,
                                  std::int32_t link_type, bool save_raw_bytes, std::int32_t app_layer_mode,
                                  std::uint64_t dirty_layers = ~std::uint64_t{0}) const;

    // Layers from the named protocol through the definitions only; keeps
    // nothing but the TLS record built from the TLS layers it met.
    NativeParsedPacket parse_from_protocol(const std::uint8_t* data, std::size_t len,
                                           const std::string& protocol) const;

    // The fast parser, filler and definition registered under `name`, as
    // the tables and the loader hold them now.
    Resolved resolve(const std::string& name) const;

    const YamlLoader& loader;
    NameTable<FastParser> fast_parsers;
    NameTable<SlowFiller> slow_fillers;

private:
    // Walks run under the interpreter lock, one at a time; the index is
    // only a memo of the tables and the loader.
    mutable ProtocolIndex<Resolved> index_;

    void walk_into_default(NativeParsedPacket& pkt, const std::uint8_t* data, std::size_t len,
                           std::int32_t link_type, bool save_raw_bytes, std::int32_t app_layer_mode) const;
};

// The bytes a layer and everything above it may use: `remaining`, capped by
// the value of the definition's total_length_field when the layer holds it
// (compared unsigned, so a negative value caps nothing).
std::uint64_t apply_total_length_cap(const ProtocolDef* def, const FieldMap& fields, std::uint64_t remaining);
