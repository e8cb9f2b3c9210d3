/*
 * Tests compile_expression and expr_evaluate_tree. Each case either compiles a text and evaluates
 * the root of its tree against a FieldMap through eval, or inspects the node kinds directly. The
 * cases fix how each FieldValue alternative becomes a signed 64-bit result. They also check that
 * chained subtraction leans left under multiplication, that a zero divisor zeroes only its own
 * division, and that compiling throws a runtime_error for any tree deeper than 256 levels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/expression.hpp"

namespace {

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// compiled owns the tree and stays alive while its raw root pointer is evaluated. The empty
// default map makes every name absent, as in the division test's literal-only case.
std::int64_t eval(const std::string& text, const FieldMap& fields = {}) {
    auto compiled = compile_expression(text);
    return expr_evaluate_tree(compiled->root.get(), fields);
}

}  // namespace

TEST(Expression, FieldsReadByAlternative) {
    const FieldMap fields = {
        {"none", FieldValue{}},
        {"i", FieldValue{std::int64_t{-5}}},
        {"u", FieldValue{std::uint64_t{0xFFFFFFFFFFFFFFFEull}}},
        {"d", FieldValue{-7.9}},
        {"big", FieldValue{1e300}},
        {"nan", FieldValue{std::nan("")}},
        {"t", FieldValue{std::string("12")}},
        {"b", FieldValue{std::vector<std::uint8_t>{1}}},
        {"li", FieldValue{std::vector<std::int64_t>{3}}},
        {"lt", FieldValue{std::vector<std::string>{"x"}}},
    };
    const struct {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"i", -5}, {"u", -2}, {"d", -7}, {"big", std::numeric_limits<std::int64_t>::max()},
        {"nan", 0}, {"none + t + b + li + lt + absent", 0}, {"i * u - d", 17},
    };
    // Worked case "i * u - d": u wraps to -2, so -5 * -2 = 10, and d truncates toward zero to -7,
    // giving 10 - (-7) = 17. Unreadable alternatives (text, bytes, lists, none, absent) all add 0.
    for (const auto& c : cases) EXPECT_EQ(eval(c.text, fields), c.value) << c.text;
}

TEST(Expression, TreeIsLeftAssociativeWithPrecedence) {
    auto compiled = compile_expression("a - b - c * d");
    const ExprNode* root = compiled->root.get();
    ASSERT_EQ(root->kind, ExprNodeKind::subtract);
    EXPECT_EQ(root->left->kind, ExprNodeKind::subtract);
    EXPECT_EQ(root->left->left->name, "a");
    EXPECT_EQ(root->right->kind, ExprNodeKind::multiply);
    EXPECT_EQ(root->right->right->name, "d");
    // Parentheses make no node of their own.
    EXPECT_EQ(compile_expression("((x))")->root->kind, ExprNodeKind::field);
}

TEST(Expression, DivisionByZeroSkipsTheDividend) {
    // The divisor is evaluated first; a zero divisor makes only that division 0.
    const FieldMap fields = {{"a", FieldValue{std::int64_t{9}}}, {"z", FieldValue{std::int64_t{0}}}};
    EXPECT_EQ(eval("a + a / z", fields), 9);
    EXPECT_EQ(eval("(a + a) / z", fields), 0);
    // The minimum is built as 0 - max - 1 because its positive magnitude does not fit a literal.
    // Dividing it by -1 is expected to give the minimum back.
    EXPECT_EQ(eval("(0 - 9223372036854775807 - 1) / -1"), std::numeric_limits<std::int64_t>::min());
}

TEST(Expression, DepthIsBoundedForEveryShape) {
    // Long operator chains deepen the tree as much as parentheses or signs.
    const std::string shapes[] = {"1" + repeated("+1", 100000), repeated("(", 100000) + "1" + repeated(")", 100000),
                                  repeated("-", 100000) + "1", repeated("(-", 100000) + "1"};
    for (const auto& text : shapes) {
        try {
            compile_expression(text);
            ADD_FAILURE() << "accepted a tree deeper than the limit";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Expression nested deeper than 256 levels: ", 0), 0u);
        }
    }
    // 255 additions form a left-leaning chain that still compiles, and its 256 ones sum to 256.
    EXPECT_EQ(eval("1" + repeated("+1", 255)), 256);
}
