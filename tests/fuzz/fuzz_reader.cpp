// The capture reader over arbitrary file bytes: open, then every record.
// Records must lie inside the file.
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "capture/pcap_reader.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemoryFile file(std::string(reinterpret_cast<const char*>(data), size));
    NativePcapReader reader(file.path());
    try {
        reader.open();
    } catch (const std::runtime_error&) {
        // a refused header; the reader may still be open and readable
    }
    if (!reader.is_open()) return 0;
    std::uint64_t sum = 0;
    for (int i = 0; i < 100000; ++i) {
        std::optional<RawPacket> r;
        try {
            r = reader.next_packet();
        } catch (const std::runtime_error&) {
            break;
        }
        if (!r) break;
        // Every byte of the record is read, so a record reaching past the
        // mapping is a sanitizer or fault finding.
        for (std::uint32_t k = 0; k < r->caplen; ++k) sum += r->data[k];
    }
    reader.close();
    return sum == 1 ? 1 : 0;  // keeps the reads
}
