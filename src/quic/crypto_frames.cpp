// Frame walk of a decrypted Initial payload (RFC 9000 section 19). Only the
// frames a client Initial may carry are skipped; any other type ends the
// walk, since its layout (and so the next frame's start) is unknown here.
#include "quic/crypto_frames.hpp"

#include <algorithm>

#include "engine/byte_reader.hpp"

namespace {

enum : std::uint64_t {
    kPadding = 0x00,
    kPing = 0x01,
    kAck = 0x02,
    kAckEcn = 0x03,
    kCrypto = 0x06,
    kCloseTransport = 0x1c,
    kCloseApplication = 0x1d,
};

// Skips an ACK frame body (RFC 9000 section 19.3).
bool skip_ack(ByteReader& r, bool ecn) {
    r.varint();  // Largest Acknowledged
    r.varint();  // ACK Delay
    const std::uint64_t ranges = r.varint();
    r.varint();  // First ACK Range
    // Each pair takes at least two bytes, so a bogus count ends at the first
    // read that fails.
    for (std::uint64_t i = 0; i < ranges && r.ok(); ++i) {
        r.varint();  // Gap
        r.varint();  // ACK Range Length
    }
    if (ecn) {
        r.varint();
        r.varint();
        r.varint();
    }
    return r.ok();
}

}  // namespace

std::vector<CryptoFragment> extract_crypto_frames(const std::uint8_t* plaintext, std::size_t length) {
    std::vector<CryptoFragment> out;
    ByteReader r(plaintext, length);
    while (r.remaining() > 0) {
        const std::uint64_t type = r.varint();
        if (!r.ok()) break;
        switch (type) {
            case kPadding: {
                // Padding fills most of a client Initial: step over the run at once.
                const std::uint8_t* end = plaintext + length;
                r.seek(static_cast<std::size_t>(std::find_if(r.cursor(), end, [](std::uint8_t b) { return b != 0; }) -
                                                plaintext));
                continue;
            }
            case kPing:
                continue;
            case kAck:
            case kAckEcn:
                if (!skip_ack(r, type == kAckEcn)) return out;
                continue;
            case kCrypto: {
                const std::uint64_t offset = r.varint();
                const std::uint64_t len = r.varint();
                if (!r.ok() || len > r.remaining()) return out;
                const auto bytes = r.bytes(static_cast<std::size_t>(len));
                out.push_back({offset, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
                continue;
            }
            case kCloseTransport:
            case kCloseApplication: {
                r.varint();                                  // Error Code
                if (type == kCloseTransport) r.varint();     // Frame Type
                const std::uint64_t reason_len = r.varint();
                if (!r.ok() || reason_len > r.remaining()) return out;
                r.skip(static_cast<std::size_t>(reason_len));
                continue;
            }
            default:
                return out;
        }
    }
    return out;
}
