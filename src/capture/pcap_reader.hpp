// Capture file reader: classic pcap (micro- and nanosecond) and pcapng,
// in either byte order, read through one read-only mapping of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/mapping_guard.hpp"

enum class PcapFormat : std::uint32_t {
    pcap = 0,     // classic, fractional timestamp part in microseconds
    pcap_ns = 1,  // classic, fractional timestamp part in nanoseconds
    pcapng = 2,
};

// One capture record. `data` points into the reader's mapping and stays valid
// until the reader is closed or destroyed.
struct RawPacket {
    double timestamp = 0.0;
    const std::uint8_t* data = nullptr;
    std::uint32_t caplen = 0;
    std::uint32_t wirelen = 0;
    std::uint32_t link_type = 0;
};

class NativePcapReader {
public:
    explicit NativePcapReader(std::string path);
    ~NativePcapReader();
    NativePcapReader(const NativePcapReader&) = delete;
    NativePcapReader& operator=(const NativePcapReader&) = delete;

    // Maps and recognises the file. A failure after the mapping is made
    // leaves the reader open (see the class notes in the source). A path
    // with an embedded NUL is an argument error; anything but a regular file
    // is refused without blocking.
    void open();
    // Empty result: end of data. Throws when the reader is not open, and
    // once the file has been found shorter than when it was mapped.
    std::optional<RawPacket> next_packet();
    // For a consumer, after it has read a record's bytes: throws when the
    // file was cut short meanwhile, since those bytes may then have read as
    // zeros. Costs one relaxed load and a look at the bytes after the record.
    void check_not_shrunk() const {
        if (guard_.shrunk() || (tail_ != 0 && tail_cut())) fail_shrunk();
    }
    // Drops mapped pages behind the last record returned from the process's
    // resident memory (the file's pages stay in the page cache), so a single
    // pass over a large capture does not keep all of it resident: in 32 MB
    // steps, once 64 MB have been read, keeping the last 32 to 64 MB read
    // (the rule is given where it is implemented).
    // Only for a caller that holds no view of earlier records; reading them
    // again still works, from the file.
    void release_read();
    // madvise calls release_read made since the file was opened.
    std::uint64_t release_calls() const { return release_calls_; }
    void close();

    std::uint32_t link_type() const { return link_type_; }
    bool is_open() const { return is_open_; }
    PcapFormat format() const { return format_; }

private:
    std::uint64_t remaining() const { return offset_ < file_size_ ? file_size_ - offset_ : 0; }
    bool in_file(std::uint64_t pos, std::uint64_t n) const {
        return pos <= file_size_ && n <= file_size_ - pos;
    }
    std::uint16_t rd16(std::uint64_t pos) const;
    std::uint32_t rd32(std::uint64_t pos) const;
    [[noreturn]] void fail(const char* what) const;
    [[noreturn]] void fail_shrunk() const;
    bool cut_short() const;  // one fstat: the file is now shorter than mapped
    bool tail_cut() const;   // the last record returned ran into a cut inside a page
    void recognise();

    void open_classic(PcapFormat fmt, bool big_endian);
    void open_pcapng();
    // Appends the Interface Description Block at `block` to the current
    // section's interface list.
    void add_interface(std::uint64_t block, std::uint64_t total);
    std::optional<RawPacket> next_classic();
    std::optional<RawPacket> next_pcapng();
    double pcapng_seconds(std::uint64_t ts, std::uint8_t tsresol) const;

    std::string path_;
    bool is_open_ = false;
    const std::uint8_t* mapped_data_ = nullptr;
    std::uint64_t file_size_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t released_ = 0;  // mapped bytes already handed back by release_read
    std::uint64_t release_calls_ = 0;
    std::uint64_t tail_ = 0;      // end of the last record returned with data, else 0
    std::uint64_t page_size_ = 4096;
    int fd_ = -1;
    MappingGuard guard_;  // watches the mapping while it exists
    PcapFormat format_ = PcapFormat::pcap;
    bool swap_bytes_ = false;
    std::uint32_t link_type_ = 0;
    // Interfaces of the current pcapng section (ids index these lists): link
    // type and raw if_tsresol value (6 = microseconds, the default).
    std::vector<std::uint32_t> interface_link_types_;
    std::vector<std::uint8_t> interface_tsresol_;
};
