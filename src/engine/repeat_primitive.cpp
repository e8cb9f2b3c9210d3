#include "engine/repeat_primitive.hpp"

#include "engine/field_primitives.hpp"
#include "engine/protocol_engine.hpp"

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

}  // namespace

std::uint64_t decode_repeat(const ProtocolEngine& engine, const FieldDef& f, const std::uint8_t* bytes,
                            std::uint64_t available, FieldMap& map, const std::uint8_t* message,
                            std::uint64_t message_len) {
    if (f.merge == "tls") return 0;  // TLS record merging comes with the record walk
    return decode_plain_repeat(engine, f, bytes, available, map, message, message_len);
}
