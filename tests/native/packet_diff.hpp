// Member-by-member comparison of two packet records, for the native tests.
#pragma once

#include <string>
#include <vector>

#include "engine/packet.hpp"

// The paths of the members that differ ("ip6.next_header",
// "extra_layers.ipv6_extension", "payload"); empty when the records are equal.
std::vector<std::string> differences(const NativeParsedPacket& a, const NativeParsedPacket& b);
