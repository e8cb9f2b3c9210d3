// Two's-complement wrapping arithmetic on signed 64-bit values, for counters
// and lengths that Python may set to any value: the plain operators would be
// undefined on overflow.
#pragma once

#include <cstdint>

inline std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// v times a direction of +1 or -1.
inline std::int64_t with_direction(std::int64_t v, int direction) {
    return direction == 1 ? v : static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v));
}
