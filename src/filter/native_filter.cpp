/*
 * Builds a tree of filter nodes from the token list by recursive descent, then answers each packet
 * through that tree. The constructor tokenizes, parses one or-expression from token 0, requires
 * every token to be consumed, and asks the tree once whether raw bytes can decide it. The parse
 * methods share pos and nesting_: current() reads the token at pos, or end_token past the end, and
 * advance() moves pos on. Each rule therefore leaves pos at the first token it did not use.
 * Without a tree, both match methods pass every packet.
 */
#include "filter/native_filter.hpp"

#include <stdexcept>

namespace {

// Decimal text to a signed 32-bit port number; leading zeros are allowed.
std::int32_t port_number(const std::string& text) {
    std::int64_t value = 0;
    for (char c : text) {
        // Number tokens hold only digits, so each step adds 0 to 9. Checking after every digit
        // keeps value far inside 64 bits; "2147483648" throws at its last digit.
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) throw std::out_of_range("Port number out of range: " + text);
    }
    return static_cast<std::int32_t>(value);
}

bool is_address(std::int32_t kind) { return kind == kTokIpv4Addr || kind == kTokIpv6Addr; }

// The member pointer chooses which of the three sets receives the single address.
// convert_addresses then runs so that the byte forms agree with that set.
std::unique_ptr<FilterNode> ip_node(std::set<std::string> IPFilterNode::*set,
                                    const std::string& text) {
    auto node = std::make_unique<IPFilterNode>();
    ((*node).*set).insert(text);
    node->convert_addresses();
    return node;
}

std::unique_ptr<FilterNode> port_node(std::set<std::int32_t> PortFilterNode::*set,
                                      const std::string& text) {
    auto node = std::make_unique<PortFilterNode>();
    ((*node).*set).insert(port_number(text));
    return node;
}

// Transport keywords become IP protocol numbers (TCP 6, UDP 17, ICMP 1, ICMPv6 58), while ip, ipv6
// and arp set a flag instead.
std::unique_ptr<FilterNode> protocol_node(std::int32_t kind) {
    auto node = std::make_unique<ProtocolFilterNode>();
    switch (kind) {
        case kTokTcp: node->protocols.insert(6); break;
        case kTokUdp: node->protocols.insert(17); break;
        case kTokIcmp: node->protocols.insert(1); break;
        case kTokIcmpv6: node->protocols.insert(58); break;
        case kTokIp: node->is_ipv4 = true; break;
        case kTokIpv6: node->is_ipv6 = true; break;
        case kTokArp: node->is_arp = true; break;
        default: break;
    }
    return node;
}

}  // namespace

NativeFilter::NativeFilter(const std::string& filter_str) {
    if (filter_str.empty()) return;
    tokens = tokenize_filter(filter_str);
    pos = 0;
    if (tokens.empty()) return;  // only white space: matches everything
    root = parse_or();
    // Some tokens were not wanted by any rule. With "tcp udp", "tcp" is parsed, the chain stops
    // because "udp" is not "or", and this throws with position 1.
    if (pos < tokens.size()) {
        throw std::runtime_error("Unexpected token at position " + std::to_string(pos));
    }
    // Asked once and stored. It stays true when there is no tree, but matches_raw returns before
    // reading it in that case.
    raw_capable = root->can_match_raw();
}

bool NativeFilter::matches(const pybind11::dict& parsed) const {
    return !root || root->matches(parsed);
}

bool NativeFilter::matches_raw(const std::uint8_t* data, std::uint64_t length,
                               std::uint32_t link_type) const {
    if (!root || !raw_capable) return true;
    return root->matches_raw(summarize_raw_packet(data, length, link_type));
}

// or ::= and ("or" and)*
std::unique_ptr<FilterNode> NativeFilter::parse_or() {
    return parse_chain(kTokOr, &NativeFilter::parse_and);
}

// and ::= unary ("and" unary)*
std::unique_ptr<FilterNode> NativeFilter::parse_and() {
    return parse_chain(kTokAnd, &NativeFilter::parse_unary);
}

// A chain 'a or b or c' becomes one node with the children in order. It
// answers as the left-nested ((a or b) or c) would, evaluating the same
// children in the same order, but a long chain cannot deepen the tree.
std::unique_ptr<FilterNode> NativeFilter::parse_chain(std::int32_t op, Rule operand) {
    // When no op follows the first operand, that node is returned as it is, with no one-child
    // wrapper. "a or b or c" becomes one or-node with children a, b and c.
    auto first = (this->*operand)();
    if (current().kind != op) return first;
    auto node = std::make_unique<CompoundFilterNode>();
    node->is_and = op == kTokAnd;
    node->children.push_back(std::move(first));
    while (current().kind == op) {
        advance();
        node->children.push_back((this->*operand)());
    }
    return node;
}

// unary ::= "not" unary | "(" or ")" | primary
std::unique_ptr<FilterNode> NativeFilter::parse_unary() {
    // A run of "not"s flips the operand once per word; counted in a loop so
    // that a long run costs no stack.
    bool flip = false;
    // For example "not not tcp" flips twice and leaves tcp as it is.
    while (current().kind == kTokNot) {
        advance();
        flip = !flip;
    }
    std::unique_ptr<FilterNode> node;
    if (current().kind == kTokLParen) {
        // Only parentheses recurse back into parse_or. The 257th unclosed "(" in a row throws
        // here, before pos moves.
        if (nesting_ >= kMaxNesting) {
            throw std::runtime_error("Filter nested too deeply: more than " +
                                     std::to_string(kMaxNesting) + " levels of parentheses");
        }
        advance();
        ++nesting_;
        node = parse_or();
        --nesting_;
        // This also throws when the input ends inside the parentheses, since current() then
        // returns end_token.
        if (current().kind != kTokRParen) throw std::runtime_error("Expected closing parenthesis");
        advance();
    } else {
        node = parse_primary();
    }
    // The flag is toggled rather than set. In "not (not tcp)" the inner not sets negate and the
    // outer one clears it.
    if (flip) node->negate = !node->negate;
    return node;
}

// primary ::= protocol | "host" ADDR | ("src" | "dst") (ADDR | "port" NUMBER)
//           | "port" NUMBER | app-keyword | ADDR
std::unique_ptr<FilterNode> NativeFilter::parse_primary() {
    const FilterToken tok = current();
    // Accepts kinds from tcp through the address kinds; parentheses, and/or/not, numbers and
    // end_token fail. Input such as "tcp and" fails here with an empty token text.
    if (tok.kind < kTokTcp || tok.kind > kTokIpv6Addr) {
        throw std::runtime_error("Unexpected token: " + tok.text);
    }
    advance();
    switch (tok.kind) {
        case kTokTcp:
        case kTokUdp:
        case kTokIcmp:
        case kTokIcmpv6:
        case kTokIp:
        case kTokIpv6:
        case kTokArp:
            return protocol_node(tok.kind);
        case kTokHost: {
            const FilterToken& addr = current();
            if (!is_address(addr.kind)) throw std::runtime_error("Expected IP address after 'host'");
            advance();
            return ip_node(&IPFilterNode::host, tokens[pos - 1].text);
        }
        case kTokSrc:
        case kTokDst: {
            const bool is_src = tok.kind == kTokSrc;
            const FilterToken& next = current();
            if (is_address(next.kind)) {
                advance();
                return ip_node(is_src ? &IPFilterNode::src : &IPFilterNode::dst,
                               tokens[pos - 1].text);
            }
            if (next.kind != kTokPort) {
                throw std::runtime_error(is_src ? "Expected IP address or 'port' after 'src'"
                                                : "Expected IP address or 'port' after 'dst'");
            }
            advance();
            if (current().kind != kTokNumber) {
                throw std::runtime_error(is_src ? "Expected port number after 'src port'"
                                                : "Expected port number after 'dst port'");
            }
            advance();
            return port_node(is_src ? &PortFilterNode::src_ports : &PortFilterNode::dst_ports,
                             tokens[pos - 1].text);
        }
        case kTokPort:
            if (current().kind != kTokNumber) {
                throw std::runtime_error("Expected port number after 'port'");
            }
            advance();
            return port_node(&PortFilterNode::any_ports, tokens[pos - 1].text);
        case kTokIpv4Addr:
        case kTokIpv6Addr:
            // A bare address means the same as "host" followed by that address.
            return ip_node(&IPFilterNode::host, tok.text);
        // Only tls, http, dns, dhcp, dhcpv6, vlan, gre, vxlan and mpls reach this case. The stored
        // name is the lowercased keyword text, and index_names runs only after it is inserted.
        default: {  // application keywords
            auto node = std::make_unique<AppProtocolFilterNode>();
            node->names.insert(tok.text);
            node->index_names();
            return node;
        }
    }
}
