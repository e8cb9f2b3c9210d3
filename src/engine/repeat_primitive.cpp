#include "engine/repeat_primitive.hpp"

#include <utility>
#include <vector>

#include "engine/field_primitives.hpp"
#include "engine/protocol_engine.hpp"
#include "engine/tls_merge.hpp"

namespace {

constexpr int kMaxRepeatItems = 256;

std::uint64_t decode_plain_repeat(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                                  std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                                  std::uint64_t message_len) {
    std::uint64_t pos = 0;
    for (int i = 0; i < kMaxRepeatItems && pos < available; ++i) {
        LayerResult item = engine.parse_layer(f.sub_protocol, bytes + pos, available - pos, message, message_len);
        if (item.consumed == 0) break;  // an item that takes nothing would repeat forever
        merge_fields(map, std::move(item.fields));
        pos += item.consumed;
    }
    return pos;
}

// TLS record layer (RFC 8446 section 5.1):
//
//   +--------------+---------+---------+------------------+
//   | content type | version (2 bytes) | length (2 bytes) | fragment ...
//   +--------------+---------+---------+------------------+
//
// A handshake fragment may carry several messages, each with a 4-byte header:
// type (1 byte), length (3 bytes).
constexpr std::uint64_t kRecordHeader = 5;
constexpr std::uint64_t kHandshakeHeader = 4;
constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kApplicationData = 23;
constexpr std::uint64_t kMaxRecordLength = 16640;  // 2^14 + 256: the largest protected record

std::uint64_t be16(const std::uint8_t* p) { return (std::uint64_t{p[0]} << 8) | p[1]; }
std::uint64_t be24(const std::uint8_t* p) { return (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[1]} << 8) | p[2]; }

class TlsRecordMerger {
public:
    TlsRecordMerger(const ProtocolEngine& engine, const std::string& sub_protocol)
        : engine_(engine), sub_protocol_(sub_protocol) {}

    // Each record (or rebuilt single-message record) is decoded by a walk of
    // its own, so one record's layers never leak into the next.
    void decode(const std::uint8_t* record, std::uint64_t len) {
        NativeParsedPacket scratch = engine_.parse_from_protocol(record, len, sub_protocol_);
        if (!scratch.has_tls) return;
        merged_ = true;
        merge_tls_info(acc_, scratch.tls);
    }

    // One record per whole message of a handshake record's body; bytes after
    // the last whole message are left.
    void split_handshake(const std::uint8_t* record, std::uint64_t body_len) {
        const std::uint8_t* body = record + kRecordHeader;
        for (std::uint64_t o = 0; o + kHandshakeHeader <= body_len;) {
            const std::uint64_t m = kHandshakeHeader + be24(body + o + 1);
            if (o + m > body_len) break;
            // m <= body_len <= kMaxRecordLength, so it fits the 16-bit length.
            rebuilt_.assign({kHandshake, record[1], record[2], static_cast<std::uint8_t>(m >> 8),
                             static_cast<std::uint8_t>(m)});
            rebuilt_.insert(rebuilt_.end(), body + o, body + o + m);
            decode(rebuilt_.data(), rebuilt_.size());
            o += m;
        }
    }

    void store(FieldMap& map) {
        if (merged_) store_merged_tls_keys(std::move(acc_), map);
    }

private:
    const ProtocolEngine& engine_;
    const std::string& sub_protocol_;
    NativeTLSInfo acc_;
    bool merged_ = false;
    std::vector<std::uint8_t> rebuilt_;  // reused for every split message
};

std::uint64_t decode_tls_records(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                                 std::uint64_t available, FieldMap& map) {
    if (available < kRecordHeader) return 0;
    TlsRecordMerger merger(engine, f.sub_protocol);
    std::uint64_t pos = 0;
    do {
        const std::uint8_t* record = bytes + pos;
        // Anything but a TLS content type (a plain-text protocol) ends the run.
        if (record[0] < kChangeCipherSpec || record[0] > kApplicationData) break;
        const std::uint64_t n = be16(record + 3);
        if (n > kMaxRecordLength || pos + kRecordHeader + n > available) break;
        const std::uint8_t* body = record + kRecordHeader;
        if (record[0] == kHandshake && n >= kHandshakeHeader && kHandshakeHeader + be24(body + 1) <= n)
            merger.split_handshake(record, n);
        else
            merger.decode(record, kRecordHeader + n);
        pos += kRecordHeader + n;
    } while (pos + kRecordHeader <= available);
    merger.store(map);
    return pos;
}

}  // namespace

std::uint64_t decode_repeat(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                            std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                            std::uint64_t message_len) {
    if (f.merge == "tls") return decode_tls_records(engine, f, bytes, available, map);
    return decode_plain_repeat(engine, f, bytes, available, map, message, message_len);
}
