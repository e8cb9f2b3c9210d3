#include "flow/flow_buffer.hpp"

#include <exception>

#include "engine/native_parser.hpp"

namespace py = pybind11;

namespace {

// Pseudo link-layer type under which the link-type table names the
// application protocol that buffered streams start at.
constexpr std::uint32_t kAppLinkType = 65535;
constexpr std::uint64_t kTlsRecordHeader = 5;

}  // namespace

void FlowBuffer::append(const std::uint8_t* bytes, std::size_t len) { data.insert(data.end(), bytes, bytes + len); }

py::dict FlowBuffer::try_parse_app(const NativeParser& parser, const std::string& protocol) {
    py::dict empty;
    if (read_offset >= data.size()) return empty;
    const std::uint8_t* start = data.data() + read_offset;
    const std::uint64_t rem = data.size() - read_offset;

    std::uint64_t consume = rem;
    if (protocol == "tls_record") {
        // TLS record header: type (1), version (2), length (2).
        if (rem <= 4) return empty;
        const std::uint64_t record_len = (static_cast<std::uint64_t>(start[3]) << 8) | start[4];
        if (rem < record_len + kTlsRecordHeader) return empty;  // incomplete record
        consume = record_len + kTlsRecordHeader;
    }

    try {
        // The walk reads the buffer in place: it runs no Python code that
        // could reach this buffer while it does.
        auto parsed = py::reinterpret_steal<py::dict>(parser.parse_packet(start, rem, kAppLinkType, false));
        if (parsed.empty()) return empty;  // no link-type entry for 65535
        read_offset += consume;
        return parsed;
    } catch (const std::exception&) {
        // A failed decode (a Python error included, which error_already_set
        // has taken off the interpreter) consumes nothing.
        return empty;
    }
}

void FlowBuffer::clear() {
    data.clear();
    read_offset = 0;
}
