// Helpers shared by the fuzz targets: taking typed pieces off the front of
// the fuzzer's input, and handing bytes to entry points that take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

    std::size_t size() const { return n_; }
    std::uint8_t byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    std::uint16_t u16() {  // two statements: the order of the reads must not be the compiler's choice
        const unsigned lo = byte();
        const unsigned hi = byte();
        return static_cast<std::uint16_t>(lo | (hi << 8));
    }
    // Up to n bytes; fewer when the input runs out.
    std::string bytes(std::size_t n) {
        if (n > n_) n = n_;
        std::string out(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        n_ -= n;
        return out;
    }
    std::string rest() { return bytes(n_); }

private:
    const std::uint8_t* p_;
    std::size_t n_;
};

// Bytes written as hex digits, for fixed packets.
inline std::string unhex(const char* h) {
    std::string out;
    for (; h[0] && h[1]; h += 2) out.push_back(static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16)));
    return out;
}

// A heap block of exactly the bytes (one byte allocated for none), so that
// a read past them is a sanitizer finding.
inline std::unique_ptr<std::uint8_t[]> exact_copy(const std::string& bytes) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[bytes.empty() ? 1 : bytes.size()]);
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
    return out;
}

// An in-memory regular file holding the bytes, reachable by a path while the
// object lives; nothing is written to disk.
class MemoryFile {
public:
    explicit MemoryFile(const std::string& bytes) : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (w <= 0) std::abort();
            done += static_cast<std::size_t>(w);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// A finding of a target's own check (not of a sanitizer): stop loudly.
#define FUZZ_CHECK(cond)                                                    \
    do {                                                                    \
        if (!(cond)) {                                                      \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                   \
        }                                                                   \
    } while (0)
