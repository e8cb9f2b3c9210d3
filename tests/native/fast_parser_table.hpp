// A table of packets for one fast parser family: each case runs the parser
// once with a fresh packet and checks its result and the members it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/fast_parsers.hpp"
#include "packet_bytes.hpp"

struct ParserCase {
    const char* what;
    FastParseFn* parse;
    Bytes bytes;
    std::uint64_t consumed;  // 0 with an empty next: the parser declines
    std::string next;
    std::function<void(const NativeParsedPacket&)> check = nullptr;
    std::size_t limit = SIZE_MAX;  // SIZE_MAX: the length, as the walk passes it
};

inline void run_table(const std::vector<ParserCase>& cases) {
    const YamlLoader loader;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeParsedPacket pkt;
        pkt.payload = "earlier";  // a parser that copies no payload leaves it alone
        const std::size_t limit = c.limit == SIZE_MAX ? c.bytes.size() : c.limit;
        const FastResult r = c.parse(loader, c.bytes.data(), c.bytes.size(), limit, pkt);
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(r.next_protocol, c.next);
        if (c.check) c.check(pkt);
    }
}
