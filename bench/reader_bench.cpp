// The reader alone: open a capture and take every record through
// NativePcapReader::next_packet, touching each record's first byte. Prints
// records and the best time of the rounds per record.
//
//   reader_bench capture-file [rounds]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "capture/pcap_reader.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: reader_bench capture-file [rounds]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    double best = 1e300;
    std::uint64_t records = 0, sum = 0;
    for (int round = 0; round < rounds; ++round) {
        NativePcapReader reader(argv[1]);
        reader.open();
        records = 0;
        const auto t0 = std::chrono::steady_clock::now();
        while (const auto r = reader.next_packet()) {
            ++records;
            sum += r->caplen ? r->data[0] : 0;  // keeps the read from being optimised away
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    std::printf("records %llu best %.4f s (%.1f ns/record) check %llu\n", static_cast<unsigned long long>(records),
                best, best * 1e9 / double(records ? records : 1), static_cast<unsigned long long>(sum));
    return 0;
}
