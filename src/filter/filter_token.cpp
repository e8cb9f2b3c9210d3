/*
 * Turns filter text into a flat token list in one left-to-right pass. The text is lowercased
 * first, so keywords match in any case and hex digits need only a-f. Each position is then skipped
 * as white space, taken as a parenthesis, read as a word (a keyword, or an IPv6 address that
 * starts with a letter), or read as a number or address whose kind depends on the dots and colons
 * in its run. Every branch either throws or consumes at least one byte, so the loop always ends.
 */
#include "filter/filter_token.hpp"

#include <array>
#include <stdexcept>
#include <utility>

// Its kind is none that a rule expects, so an and/or chain stops at it and parse_primary rejects
// it.
const FilterToken end_token{kTokEnd, ""};

namespace {

// ASCII classes only: the filter text is never read through the C locale.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_word(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

constexpr std::array<std::pair<std::string_view, FilterTokenKind>, 23> kKeywords{{
    {"and", kTokAnd},     {"or", kTokOr},       {"not", kTokNot},      {"tcp", kTokTcp},
    {"udp", kTokUdp},     {"icmp", kTokIcmp},   {"icmpv6", kTokIcmpv6}, {"arp", kTokArp},
    {"ip", kTokIp},       {"ipv6", kTokIpv6},   {"host", kTokHost},    {"src", kTokSrc},
    {"dst", kTokDst},     {"port", kTokPort},   {"tls", kTokTls},      {"http", kTokHttp},
    {"dns", kTokDns},     {"dhcp", kTokDhcp},   {"dhcpv6", kTokDhcpv6}, {"vlan", kTokVlan},
    {"gre", kTokGre},     {"vxlan", kTokVxlan}, {"mpls", kTokMpls},
}};

FilterTokenKind keyword_kind(std::string_view word) {
    for (const auto& [name, kind] : kKeywords) {
        if (name == word) return kind;
    }
    throw std::runtime_error("Unknown keyword: " + std::string(word));
}

// A printable byte as itself; any other as \xNN. A message must stay
// valid UTF-8 (a lone lead byte of "é" is not) and must not be cut short
// by a NUL.
std::string byte_text(unsigned char c) {
    if (c >= 0x20 && c < 0x7f) return std::string(1, static_cast<char>(c));
    static constexpr char kHex[] = "0123456789abcdef";
    // For example 0xc3 gives the four characters \xc3: the high nibble 12 picks 'c' and the low
    // nibble 3 picks '3'.
    return std::string{'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
}

// Length of the run starting at `pos` whose bytes all satisfy `pred`.
template <typename Pred>
std::size_t run_length(std::string_view s, std::size_t pos, Pred pred) {
    std::size_t n = 0;
    while (pos + n < s.size() && pred(static_cast<unsigned char>(s[pos + n]))) ++n;
    return n;
}

bool hex_or_colon(unsigned char c) { return is_hex(c) || c == ':'; }
bool digit_or_dot(unsigned char c) { return is_digit(c) || c == '.'; }

}  // namespace

std::vector<FilterToken> tokenize_filter(std::string_view input) {
    // Because of this copy every token text is lowercase: "TCP" and "tcp" give the same keyword,
    // and "FE80::1" becomes "fe80::1", which is_hex accepts.
    std::string s(input);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string_view text(s);

    std::vector<FilterToken> tokens;
    std::size_t pos = 0;
    auto emit = [&](std::int32_t kind, std::size_t len) {
        tokens.push_back(FilterToken{kind, std::string(text.substr(pos, len))});
        pos += len;
    };

    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (is_space(c)) {
            ++pos;
            continue;
        }
        if (c == '(') {
            emit(kTokLParen, 1);
            continue;
        }
        if (c == ')') {
            emit(kTokRParen, 1);
            continue;
        }
        if (is_alpha(c)) {
            const std::size_t wlen = run_length(text, pos, is_word);
            const std::string_view word = text.substr(pos, wlen);
            if (pos + wlen < text.size() && text[pos + wlen] == ':') {
                // A word such as "fe80" that runs into ":" begins an IPv6
                // address. One starting with g-z cannot: stop here rather
                // than emit an empty token and never advance.
                const std::size_t hlen = run_length(text, pos, hex_or_colon);
                if (hlen == 0) {
                    throw std::runtime_error("Unexpected ':' after word in filter: " +
                                             std::string(word));
                }
                emit(kTokIpv6Addr, hlen);
                continue;
            }
            // Any other word must be a keyword, so "fe80" with no colon after it throws as
            // unknown.
            emit(keyword_kind(word), wlen);
            continue;
        }
        // Letters were all taken above, so only a digit or ':' gets past here.
        if (!is_hex(c) && c != ':') {
            throw std::runtime_error("Unexpected character in filter: " + byte_text(c));
        }
        // A lone ':' starts nothing, but "::" may begin an address such as "::1".
        if (c == ':' && (pos + 1 >= text.size() || text[pos + 1] != ':')) {
            throw std::runtime_error("Unexpected character in filter: :");
        }
        std::size_t dots = 0;
        bool colon = false;
        // The whole run of hex digits, colons and dots is scanned only to classify the token; rlen
        // itself feeds just the error message.
        const std::size_t rlen = run_length(text, pos, [&](unsigned char b) {
            if (b == '.') ++dots;
            if (b == ':') colon = true;
            return hex_or_colon(b) || b == '.';
        });
        if (colon) {
            // A colon anywhere makes it IPv6, and the token ends at the first byte that is neither
            // hex nor ':'.
            emit(kTokIpv6Addr, run_length(text, pos, hex_or_colon));
        } else if (dots == 3) {
            emit(kTokIpv4Addr, run_length(text, pos, digit_or_dot));
        } else if (dots == 0) {
            // No dots makes it a number such as "443". In "12ab" only "12" is taken, and "ab" is
            // then read as an unknown keyword.
            emit(kTokNumber, run_length(text, pos, is_digit));
        } else {
            // One, two, or four or more dots, for example "1.2", form no token.
            throw std::runtime_error("Invalid token in filter: " +
                                     std::string(text.substr(pos, rlen)));
        }
    }
    // No end token is appended; past the last token the parser's current() supplies end_token.
    return tokens;
}
