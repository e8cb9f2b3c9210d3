// The packet walk into a record: from the link-layer type, layer by layer,
// through the fast parsers, or the definitions and their record fillers.
#include <algorithm>
#include <string_view>
#include <utility>

#include "engine/packet_reset.hpp"
#include "engine/profiling.hpp"
#include "engine/protocol_engine.hpp"
#include "engine/tls_records.hpp"

namespace {

using namespace std::string_view_literals;  // compared by length first, not as C strings

// Bytes left after a header; a header longer than its cap leaves none.
std::uint64_t after_header(std::uint64_t cap, std::uint64_t consumed) { return consumed < cap ? cap - consumed : 0; }

}  // namespace

NativeParsedPacket ProtocolEngine::parse_packet_struct(const std::uint8_t* data, std::size_t len,
                                                       std::int32_t link_type, bool save_raw_bytes,
                                                       std::int32_t app_layer_mode) const {
    NativeParsedPacket pkt;
    walk_into_default(pkt, data, len, link_type, save_raw_bytes, app_layer_mode);
    return pkt;
}

void ProtocolEngine::parse_packet_struct_into(NativeParsedPacket& out, const std::uint8_t* data, std::size_t len,
                                              std::int32_t link_type, bool save_raw_bytes,
                                              std::int32_t app_layer_mode, std::uint64_t dirty_layers) const {
    reset_packet(out, dirty_layers);
    walk_into_default(out, data, len, link_type, save_raw_bytes, app_layer_mode);
}

// Every writer of the walk (fast parsers, fillers, the TLS builder) may leave
// a member "as it was", so `pkt` must hold the defaults when this starts.
void ProtocolEngine::walk_into_default(NativeParsedPacket& pkt, const std::uint8_t* data, std::size_t len,
                                       std::int32_t link_type, bool save_raw_bytes,
                                       std::int32_t app_layer_mode) const {
    // The clock is read only while profiling: it costs as much as decoding a layer.
    const std::uint64_t started = profiling_on() ? monotonic_ns() : 0;
    pkt.link_layer_type = static_cast<std::uint32_t>(link_type);
    const auto link = loader.link_types.find(link_type);
    if (link == loader.link_types.end()) return;

    std::string name = link->second;
    const std::uint8_t* cur = data;
    std::uint64_t remaining = len;
    bool transport_seen = false;
    bool tls_stashed = false;
    TlsStash tls_stash;

    // Once a walk is past its first transport layer, the caller may want the
    // application layer skipped (mode 2), or only what a fast parser decodes
    // (mode 1; TLS merging is the costly part). Other modes change nothing.
    auto application_rule = [&](bool is_transport, std::string& next) {
        transport_seen = transport_seen || is_transport;
        if (!transport_seen || next.empty()) return;
        if (app_layer_mode == 2 || (app_layer_mode == 1 && (next == "tls_stream"sv || !resolve(next).fast)))
            next.clear();
    };

    if (!name.empty() && len != 0) {
        for (int layer = 0; layer < kMaxWalkLayers; ++layer) {
            const Resolved proto = resolve(name);
            const bool is_transport = proto.transport;
            std::uint64_t consumed = 0;

            FastResult fr = proto.fast ? (*proto.fast)(cur, remaining, remaining, pkt) : FastResult{};
            if (fr.consumed > 0 || !fr.next_protocol.empty()) {
                // Link-layer padding after an IP datagram reaches no later layer.
                const std::uint64_t cap =
                    fr.clamp_to_ip_len ? std::min(static_cast<std::uint64_t>(pkt.ip_len), remaining) : remaining;
                if (profiling_on()) profiling_add(g_profiling.total_layers, 1);
                application_rule(is_transport, fr.next_protocol);
                consumed = fr.consumed;
                remaining = after_header(cap, consumed);
                name = std::move(fr.next_protocol);
            } else {
                const ProtocolDef* def = proto.def;
                const std::uint64_t layer_started = profiling_on() ? monotonic_ns() : 0;
                LayerResult r = parse_layer(def, cur, remaining, cur, remaining);
                const std::uint64_t parsed = profiling_on() ? monotonic_ns() : 0;
                if (profiling_on()) {
                    profiling_add(g_profiling.parse_layer_ns, parsed - layer_started);
                    profiling_add(g_profiling.total_layers, 1);
                }
                remaining = apply_total_length_cap(def, r.fields, remaining);

                if (proto.filler) {
                    SlowFillContext ctx{&pkt, &r.fields, cur, r.consumed, remaining, &tls_stashed, &tls_stash, &name};
                    (*proto.filler)(ctx);
                } else {
                    pkt.extra_layers.insert_or_assign(name, std::move(r.fields));
                }
                if (profiling_on()) profiling_add(g_profiling.fill_struct_ns, monotonic_ns() - parsed);

                application_rule(is_transport, r.next_protocol);
                consumed = r.consumed;
                remaining = after_header(remaining, consumed);
                name = std::move(r.next_protocol);
            }

            if (name.empty() || remaining == 0) break;
            cur += consumed;  // within the buffer: consumed < the bytes this layer had
        }
    }

    if (tls_stashed) {
        const std::uint64_t build_started = profiling_on() ? monotonic_ns() : 0;
        build_tls_info(pkt, tls_stash);
        if (profiling_on()) profiling_add(g_profiling.fill_struct_ns, monotonic_ns() - build_started);
    }
    if (save_raw_bytes) pkt.raw_data.assign(reinterpret_cast<const char*>(data), len);
    if (profiling_on()) {
        profiling_add(g_profiling.total_ns, monotonic_ns() - started);
        profiling_add(g_profiling.total_packets, 1);
    }
}
