// The parser front end: one loader with its definition tables, and the engine
// built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/protocol_engine.hpp"
#include "engine/yaml_loader.hpp"

class NativeParser {
public:
    // Loads every definition file of the directory (link-type table first).
    explicit NativeParser(const std::string& protocols_dir);

    // The engine refers to the loader inside this object.
    NativeParser(const NativeParser&) = delete;
    NativeParser& operator=(const NativeParser&) = delete;

    // Dict form of a packet (a new reference); needs the interpreter.
    PyObject* parse_packet(const std::uint8_t* data, std::size_t len, std::uint32_t link_type,
                           bool save_raw_bytes) const;

    // The record form of a packet, walked from its link-layer type.
    NativeParsedPacket parse_packet_struct(const std::uint8_t* data, std::size_t len, std::uint32_t link_type,
                                           bool save_raw_bytes, std::int32_t app_layer_mode) const;
    // A run of TLS records decoded as one "tls_stream" layer; the packet
    // carries only the merged TLS information.
    NativeParsedPacket parse_tls_record(const std::uint8_t* data, std::size_t len) const;
    // Layers from the named protocol; only their TLS information is kept.
    NativeParsedPacket parse_from_protocol(const std::uint8_t* data, std::size_t len,
                                           const std::string& protocol) const;

    // One more definition file, or a new link-type table.
    void load_extra_file(const std::string& file_path);
    // mapping[value] = target_proto in the parent's next-protocol part,
    // created empty when the parent has none.
    void add_protocol_routing(const std::string& parent_proto, std::int32_t value, const std::string& target_proto);

    YamlLoader loader;
    ProtocolEngine engine;
};
