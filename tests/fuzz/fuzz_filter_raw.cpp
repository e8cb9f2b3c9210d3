// Raw matching over arbitrary packet bytes: the first byte picks the link
// type, the rest is the packet, matched by filters that together use every
// raw-capable node. A filter and its negation must disagree.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter/native_filter.hpp"
#include "fuzz_input.hpp"

namespace {

const char* const kTexts[] = {
    "tcp", "udp or icmp or icmpv6", "ip", "ipv6", "arp",
    "host 10.0.0.1", "src 2001:db8::1 or dst 10.0.0.2", "port 443", "src port 53 or dst port 80",
    "dhcp or dhcpv6 or gre or vxlan", "tcp and (port 80 or port 443) and not host 10.0.0.1",
};
constexpr std::uint32_t kLinkTypes[] = {0, 1, 101, 108, 113, 239, 276, 228, 229, 147};

struct Compiled {
    std::vector<std::unique_ptr<NativeFilter>> plain, negated;
    Compiled() {
        for (const char* t : kTexts) {
            plain.push_back(std::make_unique<NativeFilter>(t));
            negated.push_back(std::make_unique<NativeFilter>(std::string("not (") + t + ")"));
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Compiled filters;
    FuzzInput in(data, size);
    const std::uint32_t link_type = kLinkTypes[in.byte() % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
    const std::string bytes = in.rest();
    const auto packet = exact_copy(bytes);
    for (std::size_t i = 0; i < filters.plain.size(); ++i) {
        const bool yes = filters.plain[i]->matches_raw(packet.get(), bytes.size(), link_type);
        const bool no = filters.negated[i]->matches_raw(packet.get(), bytes.size(), link_type);
        FUZZ_CHECK(yes != no);
    }
    return 0;
}
