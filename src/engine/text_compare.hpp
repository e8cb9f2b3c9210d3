// Comparisons of short texts (addresses, protocol names), inline: a libc
// call per comparison cost more than the comparison itself; and what the
// quick hashes of such texts read of them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return false;
    }
    for (; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// <0, 0 or >0 as a orders before, with or after b: byte by byte as unsigned
// bytes, a proper prefix first (what std::string_view::compare gives).
[[gnu::always_inline]] inline int compare_text(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) {
            // The first differing byte decides: the word's first byte must be
            // its most significant, which on a little-endian CPU it is not.
            if constexpr (std::endian::native == std::endian::little) {
                x = __builtin_bswap64(x);
                y = __builtin_bswap64(y);
            } else if constexpr (std::endian::native != std::endian::big) {
                break;  // neither order: the byte loop finds the byte
            }
            return x < y ? -1 : 1;
        }
    }
    for (; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// The first and last eight bytes of a text (four of a shorter one; of one
// under four bytes its first, middle and last byte in `head`): enough of a
// protocol name or an address to spread them, without a loop over the bytes.
struct TextEnds {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
};
[[gnu::always_inline]] inline TextEnds text_ends(std::string_view s) {
    const std::size_t n = s.size();
    const char* p = s.data();
    TextEnds e;
    if (n >= 8) {
        std::memcpy(&e.head, p, 8);
        std::memcpy(&e.tail, p + n - 8, 8);
    } else if (n >= 4) {
        std::uint32_t h4, t4;
        std::memcpy(&h4, p, 4);
        std::memcpy(&t4, p + n - 4, 4);
        e.head = h4;
        e.tail = t4;
    } else if (n > 0) {
        e.head = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
                 static_cast<unsigned char>(p[n - 1]) << 16;
    }
    return e;
}
