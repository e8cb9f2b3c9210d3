// The dict form of a packet: each decoded layer's fields under its protocol
// name, plus the engine's own keys.
#include <pybind11/pybind11.h>

#include "engine/field_dict.hpp"
#include "engine/native_parser.hpp"
#include "engine/protocol_engine.hpp"

namespace py = pybind11;

namespace {

// Turns a failed insert into a C++ exception that carries the pending Python error; the partly
// built dict is released as the exception unwinds.
void set_item(py::dict& d, const char* key, const py::object& value) {
    if (PyDict_SetItemString(d.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

py::bytes bytes_of(const std::uint8_t* p, std::uint64_t n) {
    return py::bytes(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

}  // namespace

PyObject* ProtocolEngine::parse_packet(const std::uint8_t* data, std::size_t len, std::int32_t link_type,
                                       bool save_raw_bytes, DictText text) const {
    py::dict out;
    auto lt = loader.link_types.find(link_type);
    // An unknown link type returns an empty dict, without even _link_type; release hands the
    // caller the new reference.
    if (lt == loader.link_types.end()) return out.release().ptr();

    std::string name = lt->second;
    const std::uint8_t* cur = data;
    std::uint64_t remaining = len;
    // An empty frame or an empty start name decodes no layers but still gets _link_type and
    // _raw_data.
    if (len != 0 && !name.empty()) {
        for (int layer = 0; layer < kMaxWalkLayers; ++layer) {
            const ProtocolDef* def = loader.get_protocol(name);
            LayerResult r = parse_layer(def, cur, remaining, cur, remaining);
            py::dict fields = fields_to_dict(r.fields, text);
            // A protocol met twice in one walk replaces its earlier entry, since the name is the
            // key.
            if (PyDict_SetItem(out.ptr(), text_to_str(name, text).ptr(), fields.ptr()) != 0)
                throw py::error_already_set();
            // Capped before the payload is measured, so app_len and _raw_tcp_payload use the
            // capped length.
            remaining = apply_total_length_cap(def, r.fields, remaining);

            if (r.consumed < remaining) {
                const std::uint64_t payload_len = remaining - r.consumed;
                if (name == "tcp") {
                    const std::uint8_t* payload = cur + r.consumed;
                    set_item(out, "_raw_tcp_payload", bytes_of(payload, payload_len));
                    set_item(out, "app_len", py::int_(payload_len));
                    // A first TLS record that does not fit in this segment is
                    // not decoded.
                    if (r.next_protocol == "tls_stream" && payload_len >= 5 &&
                        payload_len < ((std::uint64_t{payload[3]} << 8) | payload[4]) + 5)
                        r.next_protocol.clear();
                } else if (name == "udp") {
                    set_item(out, "app_len", py::int_(payload_len));
                }
            }

            // Stops when nothing is routed next or no bytes are left; kMaxWalkLayers bounds
            // routing loops.
            if (r.next_protocol.empty() || r.consumed >= remaining) break;
            name = std::move(r.next_protocol);
            cur += r.consumed;
            remaining -= r.consumed;
        }
    }
    // Cast back to unsigned so a link type above INT32_MAX reads as the value the caller passed.
    set_item(out, "_link_type", py::int_(static_cast<std::uint32_t>(link_type)));
    if (save_raw_bytes) set_item(out, "_raw_data", bytes_of(data, len));
    return out.release().ptr();
}

PyObject* NativeParser::parse_packet(const std::uint8_t* data, std::size_t len, std::uint32_t link_type,
                                     bool save_raw_bytes) const {
    return engine.parse_packet(data, len, static_cast<std::int32_t>(link_type), save_raw_bytes);
}
