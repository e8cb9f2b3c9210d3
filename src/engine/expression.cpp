/*
 * Parses the grammar above by recursive descent into an ExprNode tree, and evaluates such a tree
 * over a layer's fields. compile_expression calls expr_parse_additive, which chains multiplicative
 * terms, which chain factors; a factor recurses back into the additive rule for parentheses and
 * into itself for unary minus. Each rule leaves the depth of the subtree it returned in
 * ExprParser::last_depth, so a caller must read it right after the call, before parsing anything
 * else. Malformed text throws std::runtime_error, and an over-range literal throws the
 * conversion's out-of-range error.
 */
#include "engine/expression.hpp"

#include <algorithm>
#include <stdexcept>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool at_end(const ExprParser& p) { return p.pos >= p.text.size(); }
// Past the end this gives '\0', which starts no factor and is no operator, so every chain stops
// there.
char peek(const ExprParser& p) { return at_end(p) ? '\0' : p.text[p.pos]; }

[[noreturn]] void too_deep(const ExprParser& p) {
    throw std::runtime_error("Expression nested deeper than " + std::to_string(kMaxExpressionDepth) +
                             " levels: " + std::string(p.text));
}

// Records the depth of a subtree about to be returned, refusing trees that
// later recursion could not walk safely.
void set_depth(ExprParser& p, int depth) {
    if (depth > kMaxExpressionDepth) too_deep(p);
    p.last_depth = depth;
}

// Takes ownership of both subtrees.
std::unique_ptr<ExprNode> make_binary(ExprNodeKind kind, std::unique_ptr<ExprNode> left,
                                      std::unique_ptr<ExprNode> right) {
    auto n = std::make_unique<ExprNode>();
    n->kind = kind;
    n->left = std::move(left);
    n->right = std::move(right);
    return n;
}

// Left-associative chain of one precedence level.
template <typename Operand, typename OpKind>
std::unique_ptr<ExprNode> parse_chain(ExprParser& p, Operand operand, OpKind op_kind) {
    // The operand's depth is read at once because the next operand call overwrites last_depth. For
    // "1-2-3" the tree is subtract(subtract(1,2),3): depth 1, then 2, then 3.
    auto tree = operand(p);
    int depth = p.last_depth;
    expr_skip_whitespace(p);
    while (!at_end(p)) {
        ExprNodeKind kind;
        // A character that is no operator of this level, such as ')' or a lower-precedence '+',
        // ends the chain and is left for the caller.
        if (!op_kind(peek(p), kind)) break;
        ++p.pos;
        expr_skip_whitespace(p);
        auto rhs = operand(p);
        const int rhs_depth = p.last_depth;
        expr_skip_whitespace(p);
        tree = make_binary(kind, std::move(tree), std::move(rhs));
        depth = 1 + std::max(depth, rhs_depth);
        set_depth(p, depth);
    }
    // Hands the whole chain's depth to the caller; with no operator this is just the first
    // operand's depth.
    p.last_depth = depth;
    return tree;
}

}  // namespace

void expr_skip_whitespace(ExprParser& p) {
    while (!at_end(p) && is_space(p.text[p.pos])) ++p.pos;
}

// expression ::= term (("+" | "-") term)*
std::unique_ptr<ExprNode> expr_parse_additive(ExprParser& p) {
    return parse_chain(p, expr_parse_multiplicative, [](char c, ExprNodeKind& k) {
        if (c == '+') return k = ExprNodeKind::add, true;
        if (c == '-') return k = ExprNodeKind::subtract, true;
        return false;
    });
}

// term ::= factor (("*" | "/") factor)*
std::unique_ptr<ExprNode> expr_parse_multiplicative(ExprParser& p) {
    return parse_chain(p, expr_parse_factor, [](char c, ExprNodeKind& k) {
        if (c == '*') return k = ExprNodeKind::multiply, true;
        if (c == '/') return k = ExprNodeKind::divide, true;
        return false;
    });
}

// factor ::= "-" factor | "(" expression ")" | digits | name
std::unique_ptr<ExprNode> expr_parse_factor(ExprParser& p) {
    expr_skip_whitespace(p);
    // Binary minus is taken by the additive chain before a factor starts, so a minus seen here is
    // unary: "1--2" is 1 minus negate(2).
    if (peek(p) == '-' && !at_end(p)) {
        ++p.pos;
        expr_skip_whitespace(p);
        // Checked before recursing, because set_depth only runs after the inner call returns: a
        // run of thousands of '-' signs would otherwise recurse before any depth test.
        if (++p.nesting > kMaxExpressionDepth) too_deep(p);
        auto n = std::make_unique<ExprNode>();
        n->kind = ExprNodeKind::negate;
        n->left = expr_parse_factor(p);
        --p.nesting;
        set_depth(p, p.last_depth + 1);
        return n;
    }
    if (at_end(p)) throw std::runtime_error("Unexpected end of expression");
    const char c = p.text[p.pos];
    if (c == '(') {
        ++p.pos;
        expr_skip_whitespace(p);
        // Parentheses add no tree level, so "((1))" has depth 1, but each one still counts toward
        // the nesting limit while it is open.
        if (++p.nesting > kMaxExpressionDepth) too_deep(p);
        auto inner = expr_parse_additive(p);
        --p.nesting;
        expr_skip_whitespace(p);
        if (at_end(p) || p.text[p.pos] != ')') throw std::runtime_error("Missing closing parenthesis");
        ++p.pos;
        return inner;  // last_depth is the inner tree's
    }
    // A literal has no sign, so "-5" is negate(5), and "-9223372036854775808" throws because its
    // digits are converted before the negation.
    if (is_digit(c)) {
        const std::size_t start = p.pos;
        while (!at_end(p) && is_digit(p.text[p.pos])) ++p.pos;
        auto n = std::make_unique<ExprNode>();
        n->kind = ExprNodeKind::literal;
        // Decimal whatever the leading zeros; a value past the signed 64-bit
        // range throws the conversion's out-of-range error.
        n->value = std::stoll(std::string(p.text.substr(start, p.pos - start)), nullptr, 10);
        set_depth(p, 1);
        return n;
    }
    // A field reference; the name is only looked up when the tree is evaluated.
    if (is_letter(c) || c == '_') {
        const std::size_t start = p.pos;
        ++p.pos;
        while (!at_end(p) && (is_letter(p.text[p.pos]) || is_digit(p.text[p.pos]) || p.text[p.pos] == '_'))
            ++p.pos;
        auto n = std::make_unique<ExprNode>();
        n->kind = ExprNodeKind::field;
        n->name = std::string(p.text.substr(start, p.pos - start));
        set_depth(p, 1);
        return n;
    }
    throw std::runtime_error(std::string("Unexpected character in expression: ") + c);
}

// The parser views `text` only during this call. Leading and trailing whitespace are allowed; an
// empty or blank text throws "Unexpected end of expression", and "1 2" throws because text remains
// after the first expression.
std::shared_ptr<const CompiledExpression> compile_expression(const std::string& text) {
    ExprParser p{text};
    expr_skip_whitespace(p);
    auto root = expr_parse_additive(p);
    expr_skip_whitespace(p);
    if (!at_end(p)) throw std::runtime_error("Unexpected character in expression: " + text);
    auto compiled = std::make_shared<CompiledExpression>();
    compiled->root = std::move(root);
    return compiled;
}

std::int64_t expr_evaluate_tree(const ExprNode* node, const FieldMap& fields) {
    // A missing child, such as the right side of a negation, counts as 0.
    if (!node) return 0;
    // Unsigned arithmetic gives the wrapping two's-complement results.
    auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    auto s = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    switch (node->kind) {
        case ExprNodeKind::literal: return node->value;
        case ExprNodeKind::field: return field_as_i64(fields, node->name);
        case ExprNodeKind::add:
            return s(u(expr_evaluate_tree(node->left.get(), fields)) +
                     u(expr_evaluate_tree(node->right.get(), fields)));
        case ExprNodeKind::subtract:
            return s(u(expr_evaluate_tree(node->left.get(), fields)) -
                     u(expr_evaluate_tree(node->right.get(), fields)));
        case ExprNodeKind::multiply:
            return s(u(expr_evaluate_tree(node->left.get(), fields)) *
                     u(expr_evaluate_tree(node->right.get(), fields)));
        case ExprNodeKind::divide: {
            // The divisor is evaluated first; when it is zero the dividend is never evaluated and
            // the result is 0.
            const std::int64_t r = expr_evaluate_tree(node->right.get(), fields);
            if (r == 0) return 0;
            const std::int64_t l = expr_evaluate_tree(node->left.get(), fields);
            if (r == -1) return s(0 - u(l));  // INT64_MIN / -1 wraps to itself
            // Integer division truncates toward zero: -7 / 2 is -3.
            return l / r;
        }
        case ExprNodeKind::negate: return s(0 - u(expr_evaluate_tree(node->left.get(), fields)));
    }
    // Reached only for a kind value outside the enumerators.
    return 0;
}
