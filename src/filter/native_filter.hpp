// A compiled filter: built once from its text, then asked per packet.
//
// Grammar (recursive descent; "not" binds tighter than "and", "and" tighter
// than "or"):
//   or      ::= and ("or" and)*
//   and     ::= unary ("and" unary)*
//   unary   ::= "not" unary | "(" or ")" | primary
//   primary ::= protocol | "host" ADDR | ("src" | "dst") (ADDR | "port" NUMBER)
//             | "port" NUMBER | app-keyword | ADDR
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter/filter_node.hpp"
#include "filter/filter_token.hpp"

class NativeFilter {
public:
    // Deepest parenthesis nesting accepted. The parser recurses once per
    // level, so hostile input must end in an error rather than a stack
    // overflow; real filters stay far below this.
    static constexpr int kMaxNesting = 256;

    // Throws std::runtime_error with the language's messages, or
    // std::out_of_range for a port number beyond 32 bits.
    explicit NativeFilter(const std::string& filter_str);

    // True without a tree; otherwise the tree's answer for the packet's dict form.
    bool matches(const pybind11::dict& parsed) const;
    // Decides from the raw link-layer bytes. Passes every packet when the
    // filter has no tree or cannot be decided on raw bytes.
    bool matches_raw(const std::uint8_t* data, std::uint64_t length, std::uint32_t link_type) const;
    bool can_match_raw() const { return raw_capable; }

private:
    std::unique_ptr<FilterNode> parse_or();
    std::unique_ptr<FilterNode> parse_and();
    std::unique_ptr<FilterNode> parse_unary();
    std::unique_ptr<FilterNode> parse_primary();
    // One level of and/or: operands joined by `op`, as one node.
    using Rule = std::unique_ptr<FilterNode> (NativeFilter::*)();
    std::unique_ptr<FilterNode> parse_chain(std::int32_t op, Rule operand);

    const FilterToken& current() const { return pos < tokens.size() ? tokens[pos] : end_token; }
    void advance() {
        if (pos < tokens.size()) ++pos;
    }

    std::unique_ptr<FilterNode> root;
    bool raw_capable = true;
    std::uint64_t pos = 0;
    std::vector<FilterToken> tokens;
    int nesting_ = 0;
};
