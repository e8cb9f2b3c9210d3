// Integer expressions of computed fields: compiled once when a definition is
// loaded, evaluated per packet over the layer's decoded fields.
//
//   expression ::= term (("+" | "-") term)*
//   term       ::= factor (("*" | "/") factor)*
//   factor     ::= "-" factor | "(" expression ")" | digits | name
//   name       ::= (letter | "_") (letter | digit | "_")*
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/field_value.hpp"

enum class ExprNodeKind : std::int32_t {
    literal = 0,
    field = 1,
    add = 2,
    subtract = 3,
    multiply = 4,
    divide = 5,
    negate = 6,
};

struct ExprNode {
    ExprNodeKind kind = ExprNodeKind::literal;
    std::int64_t value = 0;       // literal
    std::string name;             // field
    std::unique_ptr<ExprNode> left;   // also the operand of a negation
    std::unique_ptr<ExprNode> right;
};

// Immutable once built; shared by every copy of its FieldDef.
struct CompiledExpression {
    std::unique_ptr<ExprNode> root;
};

// Trees deeper than this (counting nested parentheses and minus signs too)
// are refused at load: parsing, evaluation and destruction all recurse once
// per level, and a hostile definition must not exhaust the stack.
inline constexpr int kMaxExpressionDepth = 256;

// Recursive-descent state: the text and the position in it.
struct ExprParser {
    std::string_view text;
    std::size_t pos = 0;
    int nesting = 0;     // open "(" and "-" levels on the parse stack
    int last_depth = 0;  // depth of the subtree the last rule returned
};

void expr_skip_whitespace(ExprParser& p);
std::unique_ptr<ExprNode> expr_parse_additive(ExprParser& p);
std::unique_ptr<ExprNode> expr_parse_multiplicative(ExprParser& p);
std::unique_ptr<ExprNode> expr_parse_factor(ExprParser& p);

// Compiles a whole expression text, refusing any text left after it.
std::shared_ptr<const CompiledExpression> compile_expression(const std::string& text);

// 64-bit two's-complement evaluation: wraps on overflow, x / 0 is 0, and a
// missing or non-numeric field counts as 0. Never fails.
std::int64_t expr_evaluate_tree(const ExprNode* node, const FieldMap& fields);
