// Filter text: tokenising and parsing arbitrary text, then, for a filter
// that compiles, raw matching over a few fixed packets of each link layer.
// The input is the filter text up to the first NUL; what follows is one
// more packet, matched as Ethernet.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/native_filter.hpp"
#include "fuzz_input.hpp"

namespace {

struct Sample {
    std::uint32_t link_type;
    std::string bytes;
};

const std::vector<Sample>& samples() {
    static const std::string tcp4 = unhex("4500002800010000400600000a0000010a0000029c4001bb000000000000000050000000"
                                          "00000000");
    static const std::string udp6 = unhex("6000000000081140200100000000000000000000000000012001000000000000"
                                          "0000000000000002003500350008000000");
    static const std::vector<Sample> s = {
        {1, unhex("0000000000020000000000010800") + tcp4},
        {1, unhex("00000000000200000000000181000007") + unhex("86dd") + udp6},
        {1, unhex("000000000002000000000001080600010800060400010000000000010a000001000000000000"
                  "0a000002")},
        {0, unhex("02000000") + tcp4},
        {108, unhex("0000001e") + udp6},
        {101, tcp4},
        {113, unhex("0000000000000000000000000000") + unhex("0800") + tcp4},
        {239, unhex("02000000") + unhex("0800") + unhex("0900") + tcp4.substr(0, 4)},
    };
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string text = input.substr(0, nul);
    std::unique_ptr<NativeFilter> filter;
    try {
        filter = std::make_unique<NativeFilter>(text);
    } catch (const std::runtime_error&) {
        return 0;  // a refused filter text
    } catch (const std::logic_error&) {
        return 0;  // a port number out of range
    }
    for (const Sample& s : samples()) {
        const auto bytes = exact_copy(s.bytes);
        filter->matches_raw(bytes.get(), s.bytes.size(), s.link_type);
    }
    if (nul != std::string::npos) {
        const std::string extra = input.substr(nul + 1);
        const auto bytes = exact_copy(extra);
        filter->matches_raw(bytes.get(), extra.size(), 1);
    }
    // A filter that cannot decide on raw bytes lets every packet through.
    if (!filter->can_match_raw()) FUZZ_CHECK(filter->matches_raw(nullptr, 0, 1));
    return 0;
}
