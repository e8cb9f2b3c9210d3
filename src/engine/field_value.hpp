// Decoded values of YAML-defined fields.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// The alternative order is part of the contract: readers switch on index().
using FieldValue = std::variant<std::monostate,             // 0 none
                                std::int64_t,               // 1 signed
                                std::uint64_t,              // 2 unsigned
                                double,                     // 3 double
                                std::string,                // 4 text
                                std::vector<std::uint8_t>,  // 5 bytes
                                std::vector<std::int64_t>,  // 6 integer list
                                std::vector<std::string>>;  // 7 text list

// One layer's decoded fields; iteration order carries no meaning.
using FieldMap = std::unordered_map<std::string, FieldValue>;

// Truncates toward zero; NaN gives 0 and values outside the range saturate,
// where a plain cast would be undefined.
inline std::int64_t truncate_to_i64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// The numeric reading shared by every reader of a field map: both integer
// alternatives give their 64-bit pattern, a double is truncated toward zero,
// anything else is 0.
inline std::int64_t field_as_i64(const FieldValue& v) {
    switch (v.index()) {
        case 1: return std::get<1>(v);
        case 2: return static_cast<std::int64_t>(std::get<2>(v));
        case 3: return truncate_to_i64(std::get<3>(v));
        default: return 0;
    }
}

// The text reading shared by the record fillers and the TLS builders: an
// integer gives its decimal text (unsigned for the unsigned alternative), a
// text is taken out of the value, anything else gives "".
inline std::string take_field_text(FieldValue& v) {
    switch (v.index()) {
        case 1: return std::to_string(std::get<1>(v));
        case 2: return std::to_string(std::get<2>(v));
        case 4: return std::move(std::get<4>(v));
        default: return {};
    }
}

// Numeric reading of a named field; a missing field gives 0.
inline std::int64_t field_as_i64(const FieldMap& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0 : field_as_i64(it->second);
}

// How the dict form turns texts into Python str: strictly, for every form a
// caller sees, or with undecodable bytes replaced by U+FFFD, for a form that
// only a filter reads, so that no record fails its filter test on text.
enum class DictText { strict, replace };
