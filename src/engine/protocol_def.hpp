// Definition records built by the YAML loader and read by the engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Only declared here. FieldDef holds it through a shared_ptr, so copies of a FieldDef share one
// compiled expression.
struct CompiledExpression;  // engine/expression.hpp

// The explicit values pin each kind's number. The engine's dispatch switches on these enumerators,
// so a new kind needs a case there; otherwise dispatch returns 0 and the field takes no bytes.
enum class PrimitiveType : std::int32_t {
    fixed = 0,
    bitfield = 1,
    length_prefixed = 2,
    computed = 3,
    tlv = 4,
    counted_list = 5,
    rest = 6,
    hardcoded = 7,
    prefixed_list = 8,
    repeat = 9,
};

// One sub-field of a bitfield primitive, `bits` wide.
struct BitfieldEntry {
    std::string name;
    std::int32_t bits = 0;
};

// One field of a protocol definition. A member that a type does not read
// keeps its default.
struct FieldDef {
    std::string name;
    PrimitiveType type = PrimitiveType::fixed;
    std::int32_t size = 0;
    std::string endian = "big";
    std::string format;
    std::int32_t group_size = 0;
    std::vector<BitfieldEntry> bitfield_fields;
    std::int32_t length_size = 0;
    std::string sub_protocol;
    std::string expression;
    std::shared_ptr<const CompiledExpression> compiled;
    std::int32_t type_size = 0;
    std::int32_t tlv_length_size = 0;
    std::map<std::int32_t, std::string> type_mapping;
    std::string count_field;
    std::string item_protocol;
    std::string parser;
    std::int32_t list_length_size = 0;
    std::int32_t item_length_size = 0;
    std::string item_format;
    std::string merge;
};

// Kinds of test that a heuristic applies to the bytes after a layer's header. prefix_in ignores
// the offset and always compares at the first byte.
enum class ConditionKind : std::int32_t {
    byte_in = 0,
    byte_eq = 1,
    byte_le = 2,
    prefix_in = 3,
};

// Only the value member that matches `kind` is read.
struct HeuristicCondition {
    ConditionKind kind = ConditionKind::byte_in;
    std::uint64_t offset = 0;  // from the first byte after the header
    std::uint8_t byte_eq = 0;
    std::uint8_t byte_le = 0;
    std::vector<std::uint8_t> byte_in;
    std::vector<std::string> prefix_in;
};

// Applies only when at least min_length bytes follow the header and every condition holds. A match
// with an empty protocol stops the search and leaves the choice to the default.
struct HeuristicDef {
    std::string protocol;
    std::uint64_t min_length = 0;
    std::vector<HeuristicCondition> conditions;
};

// Mapping keys are matched against a field's value cut to 32 bits and read as signed. The fields
// in field_names are tried in their listed order.
struct NextProtocolDef {
    std::vector<std::string> field_names;
    std::map<std::int32_t, std::string> mapping;
    std::string default_protocol;
    std::vector<HeuristicDef> heuristics;
};

struct ProtocolDef {
    std::string name;
    std::vector<FieldDef> fields;
    std::optional<NextProtocolDef> next_protocol;
    // Names a field whose value may extend the header past the bytes the fields took, but never
    // beyond the layer.
    std::string header_size_field;
    // Names a field whose value caps the bytes this layer and those above it may use (see
    // apply_total_length_cap).
    std::string total_length_field;
};
