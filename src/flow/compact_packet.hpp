// The compact stored form of a packet record: a byte string that holds only
// the layers a packet has, integers as variable-length numbers, and the
// address texts as their bytes when the text is the canonical formatting of
// those bytes (any other text is kept as it is). Decoding gives back exactly
// the record that was encoded, whoever filled it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/packet.hpp"

// The first address texts a list of forms meets. A flow's packets carry the
// same few addresses over and over; each repeat is stored as a one-byte
// reference to its entry here, which costs neither parsing nor formatting.
struct AddressBook {
    static constexpr std::size_t kEntries = 6;
    static constexpr std::size_t kLongest = 45;  // the longest IPv6 text; longer ones stay out

    std::string_view text(std::size_t i) const { return {texts[i], lengths[i]}; }
    void add(std::string_view t) {
        if (count == kEntries || t.empty() || t.size() > kLongest) return;
        t.copy(texts[count], t.size());
        lengths[count++] = static_cast<std::uint8_t>(t.size());
    }

    // Held in place, so a flow's book costs no allocation of its own.
    char texts[kEntries][kLongest];
    std::uint8_t lengths[kEntries];
    std::size_t count = 0;
};

// The stored members that differ from the record's own: a flow sets the
// direction and index of the packets it stores.
struct CompactOverrides {
    bool is_client_to_server = true;
    std::int64_t packet_index = -1;
};

// Bytes a form is written into, reused from packet to packet; the encoder
// writes through a raw pointer and asks for room only per member.
class FormBuffer {
public:
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void clear() { size_ = 0; }
    void set_size(std::size_t n) { size_ = n; }
    // Keeps the contents; at least `n` bytes of capacity afterwards.
    void reserve(std::size_t n);

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The byte members of a form that follow its encoded part as they stand:
// raw data, payload and frame, in this order.
struct FormBlobs {
    struct Blob {
        const void* data = nullptr;
        std::size_t size = 0;
    };
    Blob parts[3];
    std::size_t size() const { return parts[0].size + parts[1].size + parts[2].size; }
    // Copies them to `to`, which has room for size() bytes.
    void copy_to(std::uint8_t* to) const;
};

// The layers of `p` that a form must hold, as a mask in the order of
// for_layers: those it has, and those that differ from their defaults
// without their flag set.
std::uint64_t layers_in_use(const NativeParsedPacket& p);

// Appends the encoded part of the compact form of `p` to `out`; the whole
// form is that part followed by `blobs` (which point into `p`). `layers` is
// layers_in_use(p). New address texts may join the book, which decoding
// then needs as it stands.
void encode_compact(const NativeParsedPacket& p, const CompactOverrides& o, std::uint64_t layers, AddressBook& book,
                    FormBuffer& out, FormBlobs& blobs);

// Rebuilds the record from a compact form written by encode_compact with the
// same book; every member of `out` is overwritten. Returns the end of the form.
const std::uint8_t* decode_compact(const std::uint8_t* in, const AddressBook& book, NativeParsedPacket& out);

// What a flow's per-packet sequences take from a stored packet, read from
// the head of its form without decoding the rest.
struct SequenceValues {
    double timestamp = 0.0;
    std::int64_t wirelen = 0;
    std::int64_t ip_len = 0;
    std::int64_t trans_len = 0;
    std::int64_t app_len = 0;
    std::int64_t payload_len = 0;
    std::int64_t tcp_flags = 0;
    std::int64_t tcp_win = 0;
    bool has_tcp = false;
    bool client_to_server = true;
};
void read_sequence_values(const std::uint8_t* form, SequenceValues& out);
