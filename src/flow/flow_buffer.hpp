// One direction of an application byte stream, buffered until a parser can
// decode it: appended segment payloads, and how far decoding has consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

class NativeParser;

class FlowBuffer {
public:
    void append(const std::uint8_t* bytes, std::size_t len);
    std::uint64_t available() const { return read_offset < data.size() ? data.size() - read_offset : 0; }

    // The dict form of the unconsumed bytes, decoded from the protocol that
    // the link-type table names for 65535. `protocol` chooses the framing
    // only: "tls_record" waits for a whole first record and consumes just
    // that record; anything else consumes everything once decoded. Nothing
    // decoded (or any failure while decoding): an empty dict, nothing
    // consumed. Needs the interpreter.
    pybind11::dict try_parse_app(const NativeParser& parser, const std::string& protocol);

    // Drops every byte; the capacity is kept.
    void clear();

    // Consumed bytes stay in place until clear().
    std::vector<std::uint8_t> data;
    std::uint64_t read_offset = 0;
};
