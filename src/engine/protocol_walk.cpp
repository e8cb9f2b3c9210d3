// The walk from a named protocol: bytes that do not start at a link layer
// (a TLS record split out of a stream, a reassembled stream), decoded through
// the definitions only, keeping just the TLS layers.
#include <string_view>
#include <utility>

#include "engine/protocol_engine.hpp"
#include "engine/tls_records.hpp"

namespace {

bool is_tls_layer(std::string_view name) {
    return name == "tls_record" || name == "tls_handshake" || name == "tls_client_hello" ||
           name == "tls_server_hello" || name == "tls_certificate" || name == "tls_stream";
}

}  // namespace

NativeParsedPacket ProtocolEngine::parse_from_protocol(const std::uint8_t* data, std::size_t len,
                                                       const std::string& protocol) const {
    NativeParsedPacket pkt;
    bool tls_stashed = false;
    TlsStash tls_stash;

    std::string name = protocol;
    const std::uint8_t* cur = data;
    std::uint64_t remaining = len;
    if (!name.empty() && len != 0) {
        for (int layer = 0; layer < kMaxWalkLayers; ++layer) {
            const ProtocolDef* def = loader.get_protocol(name);
            LayerResult r = parse_layer(def, cur, remaining, cur, remaining);
            remaining = apply_total_length_cap(def, r.fields, remaining);
            if (is_tls_layer(name)) {
                tls_stash.insert_or_assign(name, std::move(r.fields));
                tls_stashed = true;
            }
            if (r.next_protocol.empty() || r.consumed >= remaining) break;
            name = std::move(r.next_protocol);
            cur += r.consumed;
            remaining -= r.consumed;
        }
    }
    if (tls_stashed) build_tls_info(pkt, tls_stash);
    return pkt;
}
