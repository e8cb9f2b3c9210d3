// Conversion of a decoded packet into the classes of the Python package
// module zelvorin.core.packet. Needs the interpreter lock.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "engine/packet.hpp"

class NativeParser;

namespace zelvorin::python {

// A new ParsedPacket. `raw` (the caller's bytes object), the link type,
// lengths and timestamp are passed on as given; the packet's own members of
// the same meaning are not read. Every failure is a Python exception (an
// import or attribute error, strict UTF-8 decoding, a package constructor's
// own error) and releases everything made so far.
pybind11::object native_packet_to_python(const NativeParsedPacket& packet, pybind11::handle raw,
                                         std::int32_t link_type, std::int32_t caplen, std::int32_t wirelen,
                                         double timestamp);

// The module function: raw bytes, link type, lengths and timestamp from the
// packet itself (lengths and link type narrowed to their low 32 bits). A null
// packet (Python None) raises RuntimeError with an empty message.
pybind11::object convert_to_parsed_packet(const NativeParsedPacket* native_pkt);

// NativeParser.parse_to_dataclass: the record walk over `buf`, converted
// with `buf` itself as the raw bytes (whatever `save_raw_bytes` says) and
// the caller's timestamp and lengths, which the walk never sees.
pybind11::object parse_to_dataclass(const NativeParser& parser, const pybind11::bytes& buf, std::uint32_t link_type,
                                    bool save_raw_bytes, double timestamp, std::int32_t caplen,
                                    std::int32_t wirelen, std::int32_t app_layer_mode);

}  // namespace zelvorin::python
