// Bounds-checked reading of untrusted bytes.
//
// Every load checks and reads in one step. A read that does not fit returns
// zero (or an empty span), leaves the position where it was and sets a sticky
// failure flag, so a decoder can read a whole header and test ok() once.
// Loads go through memcpy-free byte shifts: no alignment or aliasing issues on
// mapped data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const std::uint8_t* data, std::size_t len) : data_(data), len_(data ? len : 0) {}
    explicit ByteReader(std::span<const std::uint8_t> s) : ByteReader(s.data(), s.size()) {}

    std::size_t size() const { return len_; }
    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return len_ - pos_; }
    bool ok() const { return ok_; }
    bool can_read(std::size_t n) const { return n <= len_ - pos_; }
    const std::uint8_t* data() const { return data_; }
    const std::uint8_t* cursor() const { return data_ + pos_; }

    // Moves to an absolute position; a position past the end fails.
    bool seek(std::size_t pos) {
        if (pos > len_) return fail();
        pos_ = pos;
        return true;
    }
    bool skip(std::size_t n) {
        if (!can_read(n)) return fail();
        pos_ += n;
        return true;
    }

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t be16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t be24() { return static_cast<std::uint32_t>(take(3)); }
    std::uint32_t be32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t be64() { return take(8); }
    std::uint16_t le16() { return static_cast<std::uint16_t>(take_le(2)); }
    std::uint32_t le32() { return static_cast<std::uint32_t>(take_le(4)); }

    // QUIC variable-length integer: the two top bits of the first byte give
    // its length (1, 2, 4 or 8 bytes).
    std::uint64_t varint() {
        if (!can_read(1)) return fail(), 0;
        const std::size_t n = std::size_t{1} << (data_[pos_] >> 6);
        if (!can_read(n)) return fail(), 0;
        return take(n) & ((n == 8) ? 0x3FFFFFFFFFFFFFFFull : (1ull << (8 * n - 2)) - 1);
    }

    // The next n bytes as a view; empty (and a failure) when they do not fit.
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!can_read(n)) return fail(), std::span<const std::uint8_t>{};
        std::span<const std::uint8_t> s(data_ + pos_, n);
        pos_ += n;
        return s;
    }

    // A reader over the next n bytes, for a sub-structure bounded by a length
    // field; this reader moves past them.
    ByteReader sub(std::size_t n) {
        if (!can_read(n)) return fail(), ByteReader{};
        ByteReader r(data_ + pos_, n);
        pos_ += n;
        return r;
    }

    // Peeks at absolute offsets without moving; out-of-range peeks give 0 and
    // do not touch the failure flag.
    std::uint8_t at(std::size_t off) const { return off < len_ ? data_[off] : 0; }
    std::uint16_t be16_at(std::size_t off) const { return static_cast<std::uint16_t>(peek(off, 2)); }
    std::uint32_t be32_at(std::size_t off) const { return static_cast<std::uint32_t>(peek(off, 4)); }

private:
    bool fail() {
        ok_ = false;
        return false;
    }
    std::uint64_t peek(std::size_t off, std::size_t n) const {
        if (off > len_ || n > len_ - off) return 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[off + i];
        return v;
    }
    std::uint64_t take(std::size_t n) {
        if (!can_read(n)) return fail(), 0;
        std::uint64_t v = peek(pos_, n);
        pos_ += n;
        return v;
    }
    std::uint64_t take_le(std::size_t n) {
        if (!can_read(n)) return fail(), 0;
        std::uint64_t v = 0;
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | data_[pos_ + i];
        pos_ += n;
        return v;
    }

    const std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t pos_ = 0;
    bool ok_ = true;
};
