/*
 * Reads one QUIC variable-length integer with a bounds-checked ByteReader, and updates pos and
 * value only when the read succeeded.
 */
#include "quic/quic_varint.hpp"

#include "engine/byte_reader.hpp"

bool quic_read_varint(const std::uint8_t* data, std::size_t length, std::size_t& pos, std::uint64_t& value) {
    ByteReader r(data, length);
    if (!r.seek(pos)) return false;
    const std::uint64_t v = r.varint();
    if (!r.ok()) return false;
    value = v;
    pos = r.pos();
    return true;
}
