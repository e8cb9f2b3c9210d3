// Raw matching throughput: NativeFilter::matches_raw over a synthetic
// capture held in memory, or over the records of a capture file.
//
//   filter_raw_bench [packet-count | capture-file] [rounds]
//
// A small packet count keeps the packets in cache and shows the cost of the
// matching itself; a large one adds the memory traffic of a real pass.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "capture/pcap_reader.hpp"
#include "filter/native_filter.hpp"

namespace {

struct Packet {
    std::vector<std::uint8_t> bytes;
    std::uint32_t link_type = 1;
};

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// Ethernet frames: IPv4 TCP/UDP (some behind an 802.1Q tag), IPv6 TCP/UDP,
// ARP; addresses from small pools, ports from a few services and the
// ephemeral range, 60 to 1514 bytes.
std::vector<Packet> synthetic(std::size_t count) {
    std::mt19937 rng(12345);
    const std::uint16_t services[] = {53, 80, 443, 67, 4789, 22};
    std::vector<Packet> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Packet p;
        auto& b = p.bytes;
        b.assign(12, 0x02);
        const unsigned kind = rng() % 20;
        if (kind < 3) put16(b, 0x8100), put16(b, 100);
        const bool v6 = kind >= 14 && kind < 19;
        const bool arp = kind == 19;
        put16(b, arp ? 0x0806 : v6 ? 0x86DD : 0x0800);
        if (arp) {
            b.resize(b.size() + 28, 0);
            out.push_back(std::move(p));
            continue;
        }
        const std::uint8_t proto = (rng() % 3 == 0) ? 17 : 6;
        if (v6) {
            put16(b, 0x6000), put16(b, 0), put16(b, 0), b.push_back(proto), b.push_back(64);
            for (int k = 0; k < 32; ++k) b.push_back(k == 15 || k == 31 ? rng() % 16 : 0x20);
        } else {
            b.push_back(0x45), b.push_back(0), put16(b, 0), put16(b, 0), put16(b, 0);
            b.push_back(64), b.push_back(proto), put16(b, 0);
            for (int k = 0; k < 2; ++k) {
                b.push_back(10), b.push_back(0), b.push_back(rng() % 4), b.push_back(rng() % 64);
            }
        }
        const std::uint16_t svc = services[rng() % 6];
        const auto eph = static_cast<std::uint16_t>(32768 + rng() % 28000);
        if (rng() % 2) put16(b, svc), put16(b, eph); else put16(b, eph), put16(b, svc);
        b.resize(b.size() + 16 + rng() % 1400, 0);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<Packet> from_file(const std::string& path) {
    NativePcapReader reader(path);
    reader.open();
    std::vector<Packet> out;
    while (auto rec = reader.next_packet()) {
        out.push_back({std::vector<std::uint8_t>(rec->data, rec->data + rec->caplen), rec->link_type});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string source = argc > 1 ? argv[1] : "200000";
    const bool is_count = source.find_first_not_of("0123456789") == std::string::npos;
    const std::vector<Packet> packets =
        is_count ? synthetic(std::stoul(source)) : from_file(source);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 25;
    const char* filters[] = {
        "tcp",
        "port 443",
        "host 10.0.1.7",
        "tcp and (port 80 or port 443) and not host 10.0.0.1",
        "dhcp or vxlan or gre",
        "host 2020::2020:2020:2020:5 or src port 53 or arp",
    };
    std::printf("%zu packets x %d rounds\n", packets.size(), rounds);
    for (const char* text : filters) {
        const NativeFilter f(text);
        std::size_t passed = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r) {
            for (const auto& p : packets) {
                passed += f.matches_raw(p.bytes.data(), p.bytes.size(), p.link_type);
            }
        }
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        const double calls = static_cast<double>(packets.size()) * rounds;
        std::printf("%-55s %7.1f M/s  %5.1f ns/packet  passed %.1f%%\n", text, calls / dt.count() / 1e6,
                    dt.count() * 1e9 / calls, 100.0 * static_cast<double>(passed) / calls);
    }
    return 0;
}
