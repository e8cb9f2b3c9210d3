// The packet walk into a record with the shipped definitions, over every
// packet of a capture held in memory, through both entries: the record
// returned by value (`parse_packet_struct`) and one record reused for every
// packet (`parse_packet_struct_into`), in interleaved rounds. Prints the
// packets, each entry's best round (time per packet, rate) and heap
// allocations per packet, and how many packets reached each record.
//
//   parse_struct_bench capture-file [rounds] [app_layer_mode] [protocols-dir]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "capture/pcap_reader.hpp"
#include "engine/native_parser.hpp"

namespace {

// Every allocation of the process goes through these; the walk's are the
// difference between two readings.
std::uint64_t g_allocations = 0;

struct Frame {
    std::vector<std::uint8_t> bytes;
    std::int32_t link_type;
};

}  // namespace

void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s capture-file [rounds] [app_layer_mode] [protocols-dir]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::int32_t mode = argc > 3 ? std::atoi(argv[3]) : 0;
    const std::string protocols = argc > 4 ? argv[4] : std::string(ZELVORIN_SOURCE_DIR) + "/protocols";

    std::vector<Frame> frames;
    {
        NativePcapReader reader(argv[1]);
        reader.open();
        while (auto p = reader.next_packet())
            frames.push_back({{p->data, p->data + p->caplen}, static_cast<std::int32_t>(p->link_type)});
    }
    const NativeParser parser(protocols);
    const ProtocolEngine& engine = parser.engine;

    // One round to warm the caches and count what the packets hold.
    std::uint64_t eth = 0, ip = 0, ip6 = 0, tcp = 0, udp = 0, dns = 0, tls = 0, other = 0;
    std::uint64_t before = g_allocations;
    for (const Frame& f : frames) {
        const NativeParsedPacket p = engine.parse_packet_struct(f.bytes.data(), f.bytes.size(), f.link_type, false, mode);
        eth += p.has_eth;
        ip += p.has_ip;
        ip6 += p.has_ip6;
        tcp += p.has_tcp;
        udp += p.has_udp;
        dns += p.has_dns;
        tls += p.has_tls;
        other += !p.extra_layers.empty();
    }
    const double n = double(frames.size());
    const double by_value_allocations = frames.empty() ? 0.0 : double(g_allocations - before) / n;
    NativeParsedPacket reused;
    for (const Frame& f : frames)  // the reused record grows to its working size
        engine.parse_packet_struct_into(reused, f.bytes.data(), f.bytes.size(), f.link_type, false, mode);
    before = g_allocations;
    for (const Frame& f : frames)
        engine.parse_packet_struct_into(reused, f.bytes.data(), f.bytes.size(), f.link_type, false, mode);
    const double into_allocations = frames.empty() ? 0.0 : double(g_allocations - before) / n;

    using clock = std::chrono::steady_clock;
    double best_value = 1e300, best_into = 1e300;
    std::uint64_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = clock::now();
        for (const Frame& f : frames)
            sink += engine.parse_packet_struct(f.bytes.data(), f.bytes.size(), f.link_type, false, mode).app_len;
        best_value = std::min(best_value, std::chrono::duration<double>(clock::now() - start).count());
        start = clock::now();
        for (const Frame& f : frames) {
            engine.parse_packet_struct_into(reused, f.bytes.data(), f.bytes.size(), f.link_type, false, mode);
            sink += reused.app_len;
        }
        best_into = std::min(best_into, std::chrono::duration<double>(clock::now() - start).count());
    }

    std::printf("%s: %zu packets, mode %d (checksum %llu)\n", argv[1], frames.size(), mode, (unsigned long long)sink);
    std::printf("  records: eth %llu, ip %llu, ip6 %llu, tcp %llu, udp %llu, dns %llu, tls %llu, extra layers %llu\n",
                (unsigned long long)eth, (unsigned long long)ip, (unsigned long long)ip6, (unsigned long long)tcp,
                (unsigned long long)udp, (unsigned long long)dns, (unsigned long long)tls, (unsigned long long)other);
    std::printf("  by value, best of %d rounds: %.1f ns/packet, %.2f M packets/s; %.2f allocations/packet\n", rounds,
                best_value / n * 1e9, n / best_value / 1e6, by_value_allocations);
    std::printf("  reused record, best of %d rounds: %.1f ns/packet, %.2f M packets/s; %.2f allocations/packet\n",
                rounds, best_into / n * 1e9, n / best_into / 1e6, into_allocations);
    return 0;
}
