/*
 * Forwards decoding calls to the engine, which is built over the loader's definition tables, and
 * lets callers extend those tables after construction. parse_tls_record decodes its whole input as
 * a single "tls_stream" layer and copies only the merged TLS fields into a fresh packet.
 * add_protocol_routing edits a loaded definition's next-protocol mapping in place.
 */
#include "engine/native_parser.hpp"

#include <stdexcept>

#include "engine/tls_records.hpp"

// loader is declared before engine, so it is constructed first and the engine binds to a finished
// object; definitions are loaded only once both exist.
NativeParser::NativeParser(const std::string& protocols_dir) : loader(), engine(loader) {
    loader.load_directory(protocols_dir);
}

NativeParsedPacket NativeParser::parse_packet_struct(const std::uint8_t* data, std::size_t len,
                                                    std::uint32_t link_type, bool save_raw_bytes,
                                                    std::int32_t app_layer_mode) const {
    return engine.parse_packet_struct(data, len, static_cast<std::int32_t>(link_type), save_raw_bytes,
                                      app_layer_mode);
}

NativeParsedPacket NativeParser::parse_tls_record(const std::uint8_t* data, std::size_t len) const {
    // Built once on first call and reused, so no string is constructed per record run.
    static const std::string kStream = "tls_stream";
    LayerResult layer = engine.parse_layer(kStream, data, len, data, len);
    NativeParsedPacket pkt;
    // Every other member of pkt keeps its default, including has_tls.
    fill_tls_from_merged(layer.fields, pkt);
    return pkt;
}

NativeParsedPacket NativeParser::parse_from_protocol(const std::uint8_t* data, std::size_t len,
                                                    const std::string& protocol) const {
    return engine.parse_from_protocol(data, len, protocol);
}

void NativeParser::load_extra_file(const std::string& file_path) { loader.load_file(file_path); }

void NativeParser::add_protocol_routing(const std::string& parent_proto, std::int32_t value,
                                        const std::string& target_proto) {
    auto it = loader.protocols.find(parent_proto);
    // An unknown parent is an error, never created on the fly.
    if (it == loader.protocols.end()) throw std::runtime_error("Protocol not found: " + parent_proto);
    auto& next = it->second.next_protocol;
    if (!next) next.emplace();
    // An existing target for the same value is overwritten.
    next->mapping[value] = target_proto;
}
