// The main job as a plain C loop, the floor that process_file is measured
// against: map the capture, decode Ethernet (802.1Q tags), IPv4 and IPv6
// (extension headers walked), TCP and UDP, group the packets into
// bidirectional flows in an open-addressing table keyed by address bytes,
// and count packets and bytes per flow and direction. Like process_file with
// its default configuration, it drops TCP retransmissions (a segment that
// ends at or before the end already seen in its direction, keep-alives
// excepted) and counts them per flow; a packet's direction is judged against
// the flow's first packet.
//
//   main_job_loop capture-file [--dump PATH]
//
// Prints one JSON line: records, packets that reached a flow, flows, stored
// packets, retransmissions, the seconds from opening the file to unmapping
// it, and the peak RSS. --dump writes one line per flow after the timing:
// "src sport dst dport protocol vlan packets up_packets bytes retrans", with
// the first packet's source as src and the addresses as text.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Key {
    std::uint8_t a[16];  // canonical first endpoint's address (IPv4 in the first 4 bytes)
    std::uint8_t b[16];
    std::uint16_t pa, pb;
    std::uint8_t proto, v6;
    std::uint16_t vlan;
};
static_assert(sizeof(Key) == 40);

struct Flow {
    Key key;
    bool first_swapped;  // the first packet's source is the canonical second endpoint
    bool has_next[2];
    std::uint32_t next_seq[2];
    std::uint64_t packets, bytes, up_packets, up_bytes, retrans;
};

// Canonical orientation: the smaller (address, port) first; identical
// endpoints keep the source first.
struct Packet {
    Key key;
    bool swapped;
    bool tcp;
    std::uint8_t flags;
    std::uint32_t seq;
    std::size_t app_len;
};

std::uint64_t hash_key(const Key& k) {
    std::uint64_t w[5];
    std::memcpy(w, &k, sizeof w);
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::uint64_t x : w) {
        h ^= x;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
    }
    return h;
}

class FlowTable {
public:
    FlowTable() : slots_(1 << 12, 0), mask_(slots_.size() - 1) {}

    Flow& get(const Packet& p, std::uint64_t h) {
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint32_t s = slots_[i];
            if (s == 0) break;
            Flow& f = flows_[s - 1];
            if (std::memcmp(&f.key, &p.key, sizeof(Key)) == 0) return f;
        }
        if ((flows_.size() + 1) * 2 > slots_.size()) grow();
        flows_.push_back(Flow{p.key, p.swapped, {false, false}, {0, 0}, 0, 0, 0, 0, 0});
        place(h, static_cast<std::uint32_t>(flows_.size()));
        return flows_.back();
    }
    const std::vector<Flow>& flows() const { return flows_; }

private:
    void place(std::uint64_t h, std::uint32_t index) {
        std::size_t i = h & mask_;
        while (slots_[i] != 0) i = (i + 1) & mask_;
        slots_[i] = index;
    }
    void grow() {
        slots_.assign(slots_.size() * 2, 0);
        mask_ = slots_.size() - 1;
        for (std::size_t i = 0; i < flows_.size(); ++i)
            place(hash_key(flows_[i].key), static_cast<std::uint32_t>(i + 1));
    }

    std::vector<std::uint32_t> slots_;  // flow index + 1, 0 when empty
    std::size_t mask_;
    std::vector<Flow> flows_;
};

// Network and transport layers from `net` (the bytes after the link layer);
// false when the packet has no IPv4 or IPv6 header. `version` is the one the
// link layer names, 0 to take the header's own.
bool decode_ip(const std::uint8_t* net, std::size_t len, std::uint16_t vlan, unsigned version, Packet& p) {
    if (version == 0 && len > 0) version = net[0] >> 4;
    std::memset(&p.key, 0, sizeof p.key);
    std::uint8_t src[16] = {}, dst[16] = {};
    std::uint8_t proto;
    std::size_t pos, end;
    bool transport = true;
    if (version == 4 && len >= 20) {
        proto = net[9];
        std::memcpy(src, net + 12, 4);
        std::memcpy(dst, net + 16, 4);
        const std::size_t ihl = (net[0] & 0x0F) * 4u;
        pos = ihl > 20 ? ihl : 20;
        end = std::min<std::size_t>(be16(net + 2), len);
        transport = (be16(net + 6) & 0x1FFF) == 0;
        p.key.v6 = 0;
    } else if (version == 6 && len >= 40) {
        proto = net[6];
        std::memcpy(src, net + 8, 16);
        std::memcpy(dst, net + 24, 16);
        pos = 40;
        end = std::min<std::size_t>(be16(net + 4) + 40u, len);
        while ((proto == 0 || proto == 43 || proto == 44 || proto == 51 || proto == 60) && pos + 2 <= end) {
            const std::size_t size = proto == 44 ? 8 : proto == 51 ? (net[pos + 1] + 2u) * 4u : (net[pos + 1] + 1u) * 8u;
            if (pos + size > end) break;
            proto = net[pos];
            pos += size;
        }
        p.key.v6 = 1;
    } else {
        return false;
    }
    std::uint16_t sport = 0, dport = 0;
    p.tcp = false;
    p.app_len = 0;
    const std::size_t avail = end > pos ? end - pos : 0;
    if (transport && proto == 6 && avail >= 20) {
        const std::uint8_t* t = net + pos;
        sport = be16(t);
        dport = be16(t + 2);
        p.tcp = true;
        p.seq = be32(t + 4);
        p.flags = t[13];
        const std::size_t header = (t[12] >> 4) >= 6 ? (t[12] >> 4) * 4u : 20u;
        p.app_len = avail > header ? avail - header : 0;
    } else if (transport && proto == 17 && avail >= 8) {
        sport = be16(net + pos);
        dport = be16(net + pos + 2);
    }
    const std::size_t alen = p.key.v6 ? 16 : 4;
    const int c = std::memcmp(src, dst, alen);
    p.swapped = c > 0 || (c == 0 && sport > dport);
    std::memcpy(p.key.a, p.swapped ? dst : src, alen);
    std::memcpy(p.key.b, p.swapped ? src : dst, alen);
    p.key.pa = p.swapped ? dport : sport;
    p.key.pb = p.swapped ? sport : dport;
    p.key.proto = proto;
    p.key.vlan = vlan;
    return true;
}

bool decode(const std::uint8_t* d, std::size_t len, std::uint32_t link_type, Packet& p) {
    std::uint16_t vlan = 0;
    switch (link_type) {
        case 1: {  // Ethernet, with any number of 802.1Q tags
            if (len < 14) return false;
            std::size_t pos = 12;
            std::uint16_t type = be16(d + pos);
            while (type == 0x8100 && pos + 6 <= len) {
                vlan = be16(d + pos + 2) & 0x0FFF;
                type = be16(d + pos + 4);
                pos += 4;
            }
            pos += 2;
            if (type != 0x0800 && type != 0x86dd) return false;
            return decode_ip(d + pos, len - pos, vlan, type == 0x0800 ? 4 : 6, p);
        }
        case 12: case 14: case 101:  // raw IP
            return decode_ip(d, len, 0, 0, p);
        case 228:
            return decode_ip(d, len, 0, 4, p);
        case 229:
            return decode_ip(d, len, 0, 6, p);
        case 113:  // Linux cooked capture
            if (len < 16) return false;
            return decode_ip(d + 16, len - 16, 0, be16(d + 14) == 0x86dd ? 6 : be16(d + 14) == 0x0800 ? 4 : 9, p);
        case 276:  // Linux cooked capture v2
            if (len < 20) return false;
            return decode_ip(d + 20, len - 20, 0, be16(d) == 0x86dd ? 6 : be16(d) == 0x0800 ? 4 : 9, p);
        default:
            return false;
    }
}

struct Counts {
    std::uint64_t records = 0, ip = 0, stored = 0, retrans = 0;
};

void track(FlowTable& table, const Packet& p, std::uint32_t wirelen, Counts& c) {
    ++c.ip;
    Flow& f = table.get(p, hash_key(p.key));
    const bool up = p.swapped == f.first_swapped;
    const std::size_t seglen = p.app_len + (p.flags & 0x01 ? 1 : 0) + (p.flags & 0x02 ? 1 : 0);
    if (p.tcp && seglen != 0) {
        const int d = up ? 0 : 1;
        const std::uint32_t next = p.seq + static_cast<std::uint32_t>(seglen);
        if (!f.has_next[d]) {
            f.has_next[d] = true;
            f.next_seq[d] = next;
        } else if (p.app_len <= 1 && !(p.flags & 0x03) && p.seq == f.next_seq[d] - 1) {
            // keep-alive
        } else if (static_cast<std::int32_t>(next - f.next_seq[d]) > 0) {
            f.next_seq[d] = next;
        } else {
            ++f.retrans;
            ++c.retrans;
            return;
        }
    }
    ++c.stored;
    ++f.packets;
    f.bytes += wirelen;
    if (up) {
        ++f.up_packets;
        f.up_bytes += wirelen;
    }
}

class Input {
public:
    Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v;
        std::memcpy(&v, d_ + at, 4);
        return swap_ ? __builtin_bswap32(v) : v;
    }
    std::uint16_t u16(std::size_t at) const {
        std::uint16_t v;
        std::memcpy(&v, d_ + at, 2);
        return swap_ ? __builtin_bswap16(v) : v;
    }

    // Calls `fn(bytes, caplen, wirelen, link_type)` for every packet record.
    template <class Fn>
    bool walk(Fn&& fn) {
        if (n_ < 24) return false;
        std::uint32_t magic;
        std::memcpy(&magic, d_, 4);
        if (magic == 0x0A0D0D0A) return walk_pcapng(fn);
        if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) swap_ = true;
        else if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) return false;
        const std::uint32_t link = u32(20) & 0x0FFFFFFF;
        for (std::size_t pos = 24; pos + 16 <= n_;) {
            const std::uint32_t caplen = u32(pos + 8), wirelen = u32(pos + 12);
            if (caplen > n_ - pos - 16) break;
            fn(d_ + pos + 16, caplen, wirelen, link);
            pos += 16 + std::size_t{caplen};
        }
        return true;
    }

private:
    template <class Fn>
    bool walk_pcapng(Fn&& fn) {
        std::vector<std::uint32_t> links;
        for (std::size_t pos = 0; pos + 12 <= n_;) {
            std::uint32_t type;
            std::memcpy(&type, d_ + pos, 4);
            if (type == 0x0A0D0D0A) {
                std::uint32_t bom;
                std::memcpy(&bom, d_ + pos + 8, 4);
                swap_ = bom == 0x4D3C2B1A;
                links.clear();
            } else {
                type = u32(pos);
            }
            const std::uint32_t total = u32(pos + 4);
            if (total < 12 || total > n_ - pos) break;
            if (type == 1 && total >= 16) {
                links.push_back(u16(pos + 8));
            } else if (type == 6 && total >= 32) {
                const std::uint32_t iface = u32(pos + 8), caplen = u32(pos + 20), wirelen = u32(pos + 24);
                if (iface < links.size() && caplen <= total - 32) fn(d_ + pos + 28, caplen, wirelen, links[iface]);
            } else if (type == 3 && total >= 16 && !links.empty()) {
                const std::uint32_t wirelen = u32(pos + 8);
                fn(d_ + pos + 12, std::min<std::uint32_t>(wirelen, total - 16), wirelen, links[0]);
            }
            pos += total;
        }
        return true;
    }

    const std::uint8_t* d_;
    std::size_t n_;
    bool swap_ = false;
};

std::string endpoint_text(const std::uint8_t* addr, bool v6) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s capture-file [--dump PATH]\n", argv[0]);
        return 2;
    }
    const char* dump = argc > 3 && std::strcmp(argv[2], "--dump") == 0 ? argv[3] : nullptr;

    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(argv[1], O_RDONLY);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (map == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    ::madvise(map, size, MADV_SEQUENTIAL);
    FlowTable table;
    Counts counts;
    Input in(static_cast<const std::uint8_t*>(map), size);
    const bool ok = in.walk([&](const std::uint8_t* d, std::uint32_t caplen, std::uint32_t wirelen, std::uint32_t link) {
        ++counts.records;
        Packet p;
        if (decode(d, caplen, link, p)) track(table, p, wirelen, counts);
    });
    if (map) ::munmap(map, size);
    ::close(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
        std::fprintf(stderr, "%s: not a pcap or pcapng file\n", argv[1]);
        return 1;
    }

    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("{\"records\": %llu, \"ip_packets\": %llu, \"flows\": %zu, \"stored\": %llu, \"retrans\": %llu, "
                "\"seconds\": %.6f, \"peak_rss_kib\": %ld}\n",
                static_cast<unsigned long long>(counts.records), static_cast<unsigned long long>(counts.ip),
                table.flows().size(), static_cast<unsigned long long>(counts.stored),
                static_cast<unsigned long long>(counts.retrans), seconds, u.ru_maxrss);
    if (dump) {
        std::FILE* f = std::fopen(dump, "w");
        if (!f) {
            std::perror(dump);
            return 1;
        }
        for (const Flow& fl : table.flows()) {
            const Key& k = fl.key;
            const std::uint8_t* src = fl.first_swapped ? k.b : k.a;
            const std::uint8_t* dst = fl.first_swapped ? k.a : k.b;
            std::fprintf(f, "%s %u %s %u %u %u %llu %llu %llu %llu\n", endpoint_text(src, k.v6).c_str(),
                         fl.first_swapped ? k.pb : k.pa, endpoint_text(dst, k.v6).c_str(),
                         fl.first_swapped ? k.pa : k.pb, k.proto, k.vlan,
                         static_cast<unsigned long long>(fl.packets), static_cast<unsigned long long>(fl.up_packets),
                         static_cast<unsigned long long>(fl.bytes), static_cast<unsigned long long>(fl.retrans));
        }
        std::fclose(f);
    }
    return 0;
}
