// Capture file reader.
//
// Classic pcap: a 24-byte global header (magic, versions, zone, accuracy,
// snaplen, link type at offset 20), then records of a 16-byte header
// (seconds, fraction, captured length, wire length) and the captured bytes.
//
// pcapng: blocks of  type(4) | total length(4) | body | total length(4).
// Used here: Section Header Blocks (byte-order magic at offset 8), Interface
// Description Blocks (link type u16 at 8, options from 16) and Enhanced
// Packet Blocks (interface id at 8, timestamp high/low at 12/16, captured and
// wire lengths at 20/24, data from 28). Every other block is skipped by its
// total length.
//
// All reads are bounded by the file size; lengths inside blocks are compared
// with the end of the file. A file cut short while mapped reads as zeros
// from the first vanished page on (see mapping_guard.hpp); the reader then
// fails at its next check.
#include "capture/pcap_reader.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kMagicUs = 0xA1B2C3D4;
constexpr std::uint32_t kMagicNs = 0xA1B23C4D;
constexpr std::uint32_t kBlockSection = 0x0A0D0D0A;  // reads the same in both orders
constexpr std::uint32_t kBlockInterface = 1;
constexpr std::uint32_t kBlockEnhanced = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kOptEnd = 0;
constexpr std::uint16_t kOptTsresol = 9;
constexpr std::uint8_t kMicroseconds = 6;

constexpr bool kHostBig = std::endian::native == std::endian::big;

constexpr std::uint16_t bswap(std::uint16_t v) { return __builtin_bswap16(v); }
constexpr std::uint32_t bswap(std::uint32_t v) { return __builtin_bswap32(v); }

std::uint32_t host32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

NativePcapReader::NativePcapReader(std::string path) : path_(std::move(path)) {}

NativePcapReader::~NativePcapReader() { close(); }

std::uint16_t NativePcapReader::rd16(std::uint64_t pos) const {
    std::uint16_t v;
    std::memcpy(&v, mapped_data_ + pos, sizeof v);
    return swap_bytes_ ? bswap(v) : v;
}

std::uint32_t NativePcapReader::rd32(std::uint64_t pos) const {
    std::uint32_t v;
    std::memcpy(&v, mapped_data_ + pos, sizeof v);
    return swap_bytes_ ? bswap(v) : v;
}

void NativePcapReader::fail(const char* what) const {
    throw std::runtime_error(std::string(what) + path_);
}

void NativePcapReader::open() {
    if (is_open_) return;
    // The system call would stop at the NUL and open another file.
    if (path_.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");

    // Non-blocking, so that a FIFO without a writer cannot hold the call;
    // the type check below then refuses it.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        fd_ = -1;
        fail("Cannot open file: ");
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        ::close(fd_);
        fd_ = -1;
        fail("Cannot stat file: ");
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        fail("Not a regular file: ");
    }
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    if (file_size_ == 0) {
        ::close(fd_);
        fd_ = -1;
        fail("Empty file: ");
    }
    void* map = ::mmap(nullptr, file_size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) {
        mapped_data_ = nullptr;
        file_size_ = 0;
        ::close(fd_);
        fd_ = -1;
        fail("Cannot mmap file: ");
    }
    try {
        guard_.watch(map, file_size_);
    } catch (...) {
        ::munmap(map, file_size_);
        file_size_ = 0;
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    mapped_data_ = static_cast<const std::uint8_t*>(map);
    page_size_ = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    offset_ = 0;
    released_ = 0;
    tail_ = 0;
    is_open_ = true;
    // From here on a failure leaves the reader open with its mapping.
    recognise();
    check_not_shrunk();
}

void NativePcapReader::recognise() {
    if (file_size_ < 4) fail("File too small: ");

    const std::uint32_t magic = host32(mapped_data_);
    switch (magic) {
        case kMagicUs:
            return open_classic(PcapFormat::pcap, kHostBig);
        case bswap(kMagicUs):
            return open_classic(PcapFormat::pcap, !kHostBig);
        case kMagicNs:
            return open_classic(PcapFormat::pcap_ns, kHostBig);
        case bswap(kMagicNs):
            return open_classic(PcapFormat::pcap_ns, !kHostBig);
        case kBlockSection:
            return open_pcapng();
        default:
            throw std::runtime_error("Unknown file format (magic=" + std::to_string(magic) +
                                     "): " + path_);
    }
}

void NativePcapReader::open_classic(PcapFormat fmt, bool big_endian) {
    format_ = fmt;
    swap_bytes_ = big_endian != kHostBig;
    if (remaining() < 24) {
        fail(fmt == PcapFormat::pcap ? "Invalid pcap header: " : "Invalid pcap-ns header: ");
    }
    link_type_ = rd32(20);
    offset_ = 24;
}

void NativePcapReader::add_interface(std::uint64_t block, std::uint64_t total) {
    interface_link_types_.push_back(rd16(block + 8));

    // Options run from offset 16 to the trailing length word; each is
    // code(2) | length(2) | value padded to 4 bytes.
    std::uint8_t tsresol = kMicroseconds;
    std::uint64_t pos = block + 16;
    std::uint64_t end = total >= 20 ? block + total - 4 : pos;
    if (end > file_size_) end = file_size_;
    while (pos + 4 <= end) {
        const std::uint16_t code = rd16(pos);
        const std::uint16_t len = rd16(pos + 2);
        if (code == kOptEnd) break;
        if (code == kOptTsresol && len >= 1 && pos + 5 <= end) tsresol = mapped_data_[pos + 4];
        pos += 4 + ((static_cast<std::uint64_t>(len) + 3) & ~std::uint64_t{3});
    }
    interface_tsresol_.push_back(tsresol);
}

void NativePcapReader::open_pcapng() {
    format_ = PcapFormat::pcapng;
    if (file_size_ < 12) fail("Invalid pcapng header: ");
    const std::uint32_t bom = host32(mapped_data_ + 8);
    if (bom == kByteOrderMagic) {
        swap_bytes_ = false;
    } else if (bom == bswap(kByteOrderMagic)) {
        swap_bytes_ = true;
    } else {
        fail("Invalid pcapng header: ");
    }
    offset_ = rd32(4);

    interface_link_types_.clear();
    interface_tsresol_.clear();
    while (remaining() >= 8 && rd32(offset_) == kBlockInterface) {
        const std::uint64_t block = offset_;
        const std::uint32_t total = rd32(block + 4);
        if (total < 20) fail("Invalid pcapng header: ");
        if (!in_file(block, 16)) throw std::runtime_error("Unexpected EOF");
        add_interface(block, total);
        offset_ = block + total;
    }
    if (interface_link_types_.empty()) fail("Invalid pcapng header: ");
    link_type_ = interface_link_types_.front();
}

void NativePcapReader::fail_shrunk() const { fail("Capture file shrank while open: "); }

std::optional<RawPacket> NativePcapReader::next_packet() {
    if (!is_open_) throw std::runtime_error("Reader not opened");
    check_not_shrunk();
    tail_ = 0;
    auto record = format_ == PcapFormat::pcapng ? next_pcapng() : next_classic();
    // Header bytes from pages that vanished read as zeros; whatever they
    // made of the record, it is not handed out.
    check_not_shrunk();
    // The bytes between a cut and the end of its page read as zeros without
    // any fault, so what zeros look like (the end of the data, an empty
    // classic record) is confirmed against the file's size.
    if ((!record || record->caplen == 0) && cut_short()) fail_shrunk();
    if (record && record->caplen != 0) tail_ = static_cast<std::uint64_t>(record->data - mapped_data_) + record->caplen;
    return record;
}

// A cut inside the last record that raised no fault lies in the page of the
// record's last byte, and zeros run from there to the end of that page.
// What follows the record in that page (the next record header, or the
// block's own trailer) is nonzero in any file left whole, so a few bytes
// tell, and only zeros cost an fstat, which says whether the file still
// holds the whole record.
bool NativePcapReader::tail_cut() const {
    const std::uint64_t last = tail_ - 1;
    const std::uint64_t stop = std::min({last + 17, (last / page_size_ + 1) * page_size_, file_size_});
    for (std::uint64_t i = last; i < stop; ++i)
        if (mapped_data_[i] != 0) return false;
    struct stat st {};
    return ::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < tail_;
}

bool NativePcapReader::cut_short() const {
    struct stat st {};
    return ::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < file_size_;
}

std::optional<RawPacket> NativePcapReader::next_classic() {
    if (remaining() < 16) return std::nullopt;
    const std::uint64_t hdr = offset_;
    const std::uint32_t sec = rd32(hdr);
    const std::uint32_t frac = rd32(hdr + 4);
    const std::uint32_t caplen = rd32(hdr + 8);
    const std::uint32_t wirelen = rd32(hdr + 12);
    offset_ += 16;
    if (remaining() < caplen) return std::nullopt;

    RawPacket pkt;
    const double scale = format_ == PcapFormat::pcap_ns ? 1e-9 : 1e-6;
    pkt.timestamp = static_cast<double>(sec) + static_cast<double>(frac) * scale;
    pkt.data = mapped_data_ + offset_;
    pkt.caplen = caplen;
    pkt.wirelen = wirelen;
    pkt.link_type = link_type_;
    offset_ += caplen;
    return pkt;
}

double NativePcapReader::pcapng_seconds(std::uint64_t ts, std::uint8_t tsresol) const {
    if (tsresol == kMicroseconds) return static_cast<double>(ts) * 1e-6;
    if (tsresol & 0x80) return std::ldexp(static_cast<double>(ts), -(tsresol & 0x7F));
    if (tsresol <= 19) {
        // Split at the second so that fine resolutions keep their precision.
        std::uint64_t div = 1;
        for (int i = 0; i < tsresol; ++i) div *= 10;
        return static_cast<double>(ts / div) +
               static_cast<double>(ts % div) / static_cast<double>(div);
    }
    return static_cast<double>(ts) * std::pow(10.0, -static_cast<double>(tsresol));
}

std::optional<RawPacket> NativePcapReader::next_pcapng() {
    for (;;) {
        if (remaining() < 12) return std::nullopt;
        const std::uint64_t block = offset_;
        const std::uint32_t type = rd32(block);

        if (type == kBlockSection) {
            // A new section may change the byte order; its magic comes
            // before the length can be read.
            const std::uint32_t bom = host32(mapped_data_ + block + 8);
            offset_ = block + 8;
            if (bom == kByteOrderMagic) {
                swap_bytes_ = false;
            } else if (bom == bswap(kByteOrderMagic)) {
                swap_bytes_ = true;
            } else {
                return std::nullopt;
            }
            const std::uint32_t total = rd32(block + 4);
            if (total < 12 || !in_file(block, total)) return std::nullopt;
            interface_link_types_.clear();
            interface_tsresol_.clear();
            offset_ = block + total;
            continue;
        }

        const std::uint32_t total = rd32(block + 4);
        offset_ = block + 8;
        if (total < 12 || !in_file(block, total)) return std::nullopt;
        const std::uint64_t block_end = block + total;

        if (type == kBlockInterface) {
            if (in_file(block + 8, 8)) add_interface(block, total);
            offset_ = block_end;
            continue;
        }
        if (type != kBlockEnhanced) {
            offset_ = block_end;
            continue;
        }

        if (!in_file(block + 8, 20)) return std::nullopt;
        const std::uint32_t iface = rd32(block + 8);
        const std::uint64_t ts = (static_cast<std::uint64_t>(rd32(block + 12)) << 32) | rd32(block + 16);
        const std::uint32_t caplen = rd32(block + 20);
        const std::uint32_t wirelen = rd32(block + 24);
        if (!in_file(block + 28, caplen)) {
            offset_ = block_end;
            continue;
        }

        const bool known = iface < interface_link_types_.size();
        RawPacket pkt;
        pkt.timestamp = pcapng_seconds(ts, known ? interface_tsresol_[iface] : kMicroseconds);
        pkt.data = mapped_data_ + block + 28;
        pkt.caplen = caplen;
        pkt.wirelen = wirelen;
        pkt.link_type = known ? interface_link_types_[iface] : link_type_;
        offset_ = block_end;
        return pkt;
    }
}

void NativePcapReader::release_read() {
    // In large steps: one madvise per step costs far less than the faults it saves.
    // The released end trails the read position by a step, so the next call
    // comes only once a whole further step has been read past it.
    //
    // So, with the 32 MB step: nothing is released until 64 MB have been
    // read (a capture under 64 MB is never released); from then on, once per
    // 32 MB read, everything from the released end to the page boundary 32 MB
    // behind the read position is handed back. The last 32 to 64 MB read stay
    // resident.
    constexpr std::uint64_t kStep = std::uint64_t(32) << 20;
    if (!is_open_ || offset_ < released_ + 2 * kStep) return;
    const std::uint64_t end = (offset_ - kStep) / page_size_ * page_size_;
    ::madvise(const_cast<std::uint8_t*>(mapped_data_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
    ++release_calls_;
}

void NativePcapReader::close() {
    if (!is_open_) return;
    guard_.unwatch();  // first, so that nothing mapped here later counts as ours
    ::munmap(const_cast<std::uint8_t*>(mapped_data_), file_size_);
    mapped_data_ = nullptr;
    ::close(fd_);
    fd_ = -1;
    is_open_ = false;
    file_size_ = 0;
    offset_ = 0;
    released_ = 0;
    release_calls_ = 0;
    tail_ = 0;
}
