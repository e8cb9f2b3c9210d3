#include <gtest/gtest.h>

#include "engine/hardcoded_decoders.hpp"

namespace {

FieldDef dns_field() {
    FieldDef f;
    f.name = "n";
    f.type = PrimitiveType::hardcoded;
    f.parser = "dns_name";
    return f;
}

}  // namespace

TEST(DnsName, WithoutAMessageTheFieldIsItsOwnMessage) {
    // "a" then a pointer to offset 0 of the field: with no message the field
    // bytes are the message, so the pointer loops back onto "a".
    const std::uint8_t b[] = {0x01, 'a', 0xC0, 0x00};
    FieldMap map;
    EXPECT_EQ(decode_hardcoded(dns_field(), b, sizeof b, map, nullptr, 0), 4u);
    const auto& name = std::get<std::string>(map.at("n"));
    EXPECT_EQ(name.size(), 64u * 2 - 1);  // 64 labels "a" joined by dots
}

TEST(DnsName, AMessageThatDoesNotHoldTheFieldIsNotUsed) {
    // A pointer into an unrelated buffer must not be followed there.
    const std::uint8_t other[] = {0x03, 'b', 'a', 'd', 0x00};
    const std::uint8_t b[] = {0x01, 'x', 0xC0, 0x00};
    FieldMap map;
    decode_hardcoded(dns_field(), b, sizeof b, map, other, sizeof other);
    EXPECT_EQ(std::get<std::string>(map.at("n")).substr(0, 3), "x.x");
}

TEST(DnsName, PointerTargetsResolveInsideTheMessage) {
    const std::uint8_t msg[] = {0x02, 'h', 'i', 0x00, 0x01, 'x', 0xC0, 0x00};
    FieldMap map;
    EXPECT_EQ(decode_hardcoded(dns_field(), msg + 4, 4, map, msg, sizeof msg), 4u);
    EXPECT_EQ(std::get<std::string>(map.at("n")), "x.hi");
}
