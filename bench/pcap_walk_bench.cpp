// The floor for any pass over a capture: map the file and step over its
// record headers (classic pcap records or pcapng blocks), touching only the
// lengths. Prints records, captured bytes and the best time of the rounds.
//
//   pcap_walk_bench capture-file [rounds]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Walk {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
};

// Little-endian files only: the benchmark captures are.
Walk walk(const std::uint8_t* data, std::uint64_t size) {
    Walk w;
    if (size < 24) return w;
    if (le32(data) == 0x0A0D0D0A) {
        std::uint64_t pos = 0;
        while (pos + 12 <= size) {
            const std::uint32_t type = le32(data + pos), total = le32(data + pos + 4);
            if (total < 12 || total > size - pos) break;
            if (type == 6 && total >= 32) {
                ++w.records;
                w.bytes += le32(data + pos + 20);
            }
            pos += total;
        }
        return w;
    }
    std::uint64_t pos = 24;
    while (pos + 16 <= size) {
        const std::uint32_t caplen = le32(data + pos + 8);
        if (caplen > size - pos - 16) break;
        ++w.records;
        w.bytes += caplen;
        pos += 16 + caplen;
    }
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s capture-file [rounds]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int fd = ::open(argv[1], O_RDONLY);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    double best = 1e30;
    Walk w;
    for (int r = 0; r < rounds; ++r) {
        // Mapped afresh each round, as a processing run would.
        const auto t0 = std::chrono::steady_clock::now();
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            std::perror("mmap");
            return 1;
        }
        w = walk(static_cast<const std::uint8_t*>(map), size);
        ::munmap(map, size);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    ::close(fd);
    std::printf("records %llu bytes %llu seconds %.6f\n", static_cast<unsigned long long>(w.records),
                static_cast<unsigned long long>(w.bytes), best);
    return 0;
}
