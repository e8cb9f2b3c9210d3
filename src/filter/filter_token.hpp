// Tokens of the filter language and the tokenizer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum FilterTokenKind : std::int32_t {
    kTokLParen = 0,
    kTokRParen = 1,
    kTokAnd = 2,
    kTokOr = 3,
    kTokNot = 4,
    kTokTcp = 5,
    kTokUdp = 6,
    kTokIcmp = 7,
    kTokIcmpv6 = 8,
    kTokArp = 9,
    kTokIp = 10,
    kTokIpv6 = 11,
    kTokHost = 12,
    kTokSrc = 13,
    kTokDst = 14,
    kTokPort = 15,
    kTokTls = 16,
    kTokHttp = 17,
    kTokDns = 18,
    kTokDhcp = 19,
    kTokDhcpv6 = 20,
    kTokVlan = 21,
    kTokGre = 22,
    kTokVxlan = 23,
    kTokMpls = 24,
    kTokIpv4Addr = 25,
    kTokIpv6Addr = 26,
    kTokNumber = 27,
    kTokEnd = 28,
};

struct FilterToken {
    std::int32_t kind = kTokEnd;
    std::string text;
};

// What the parser sees past the last token.
extern const FilterToken end_token;

// Splits a filter text into tokens; throws std::runtime_error on a byte or
// run that starts no token. Only the shape of addresses is checked here.
std::vector<FilterToken> tokenize_filter(std::string_view text);
