// QUIC long header (RFC 9000 section 17.2):
//
//   byte 0      1 | fixed | type (2) | type-specific (4)
//   bytes 1-4   version
//   byte 5      DCID length, then the DCID
//   next        SCID length, then the SCID
//   Initial:    Token Length (varint), Token, Length, Packet Number, payload
//
// The type bits name different packet types in version 2 (RFC 9369 section
// 3.2). Fields cut short end the reading with what was read so far.
#include "engine/quic_fast_parser.hpp"

#include "engine/byte_reader.hpp"
#include "quic/crypto_frames.hpp"
#include "quic/quic_initial.hpp"

namespace {

constexpr const char* kTypeNamesV1[4] = {"Initial", "0-RTT", "Handshake", "Retry"};
constexpr const char* kTypeNamesV2[4] = {"Retry", "Initial", "0-RTT", "Handshake"};

// Written over the member, whose capacity a reused record keeps.
void assign_text(std::string& out, std::span<const std::uint8_t> b) {
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
}

ProtocolEngine::FastResult took(std::size_t consumed) { return {consumed, {}, false}; }

}  // namespace

ProtocolEngine::FastResult fast_parse_quic(const std::uint8_t* data, std::size_t len, std::size_t /*limit*/,
                                           NativeParsedPacket& pkt) {
    if (len < 5) return {};
    ByteReader r(data, len);
    const std::uint8_t first = r.u8();
    if ((first & 0x80) == 0) return took(len);  // short header: nothing to read without keys

    const std::uint32_t version = r.be32();
    const bool v2 = version == kQuicVersion2;
    if (len < 7 || (version != kQuicVersion1 && !v2)) return {};

    NativeQUICInfo& q = pkt.quic;
    pkt.has_quic = true;
    q.is_long_header = true;
    q.version = version;
    q.version_str = v2 ? "QUICv2" : "QUICv1";
    const unsigned type = (first >> 4) & 3;
    q.packet_type = type;
    q.packet_type_str = (v2 ? kTypeNamesV2 : kTypeNamesV1)[type];

    const std::size_t dcid_len = r.u8();
    q.dcid_len = static_cast<std::int64_t>(dcid_len);
    if (!r.can_read(dcid_len)) return took(6);
    assign_text(q.dcid, r.bytes(dcid_len));

    if (r.remaining() == 0) return took(r.pos());
    const std::size_t scid_len = r.u8();
    q.scid_len = static_cast<std::int64_t>(scid_len);
    if (!r.can_read(scid_len)) return took(r.pos());
    assign_text(q.scid, r.bytes(scid_len));

    if (type != (v2 ? 1u : 0u)) return took(len);  // not an Initial

    if (r.remaining() == 0) return took(r.pos());
    const std::uint64_t token_len = r.varint();
    if (!r.ok()) return took(r.pos());
    q.token_len = static_cast<std::int64_t>(token_len);
    if (token_len != 0 && r.can_read(static_cast<std::size_t>(token_len)))
        assign_text(q.token, r.bytes(static_cast<std::size_t>(token_len)));

    QuicDecryptResult d = decrypt_quic_initial(data, len);
    if (d.success && !d.plaintext.empty())
        q.crypto_fragments = extract_crypto_frames(d.plaintext.data(), d.plaintext.size());
    return took(len);
}
