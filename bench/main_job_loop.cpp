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
//
// Built with -DMAIN_JOB_STORE it is main_job_store_loop, the storing floor:
// the same loop, and each packet that reaches a flow is also copied, as a
// 120-byte header of its decoded fields followed by its captured bytes, into
// 1 MB blocks fresh from malloc, each faulted in by one madvise as
// process_file's packet blocks are, and its flow keeps a pointer to it. The
// JSON line adds the stored bytes, the blocks and the seconds of freeing
// them all (after the timing). Its --dump is read back from what the flows
// stored: the first packet's header and copied frame give the endpoints, the
// headers the counts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flow/page_prefault.hpp"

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
#ifdef MAIN_JOB_STORE
    std::vector<const std::uint8_t*> stored;  // each stored packet's header
#endif
};

// One capture record as the walk hands it over.
struct Record {
    const std::uint8_t* bytes;
    std::uint32_t caplen, wirelen, link;
    std::uint64_t ts_ns;  // 0 where the format has none (simple packet blocks)
    std::uint64_t index;  // the record's position in the file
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
#ifdef MAIN_JOB_STORE
    // What the stored header keeps beyond the key; offsets into the frame.
    const std::uint8_t* net;
    std::uint32_t transport_off, payload_off, ack, ip_len;
    std::uint16_t window, ip_id;
    std::uint8_t ttl, tcp_header;
#endif
};

#ifdef MAIN_JOB_STORE
// The decoded fields written before each stored frame.
struct StoredHeader {
    std::uint64_t ts_ns, index;
    std::uint32_t caplen, wirelen, link, flow;
    std::uint32_t seq, ack, app_len, ip_len;
    std::uint32_t net_off, transport_off, payload_off;
    std::uint16_t sport, dport, vlan, window, ip_id;
    std::uint8_t proto, version, direction, flags, ttl, tcp_header;  // direction 0: from the first source
    std::uint8_t src[16], dst[16];
    std::uint8_t pad[12];
};
static_assert(sizeof(StoredHeader) == 120);

// Append-only memory for the stored packets. Every block is a fresh malloc
// of 1 MB, which glibc maps anew.
class Blocks {
public:
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() { release(); }

    std::uint8_t* take(std::size_t n) {
        used_ += n;
        if (n > kSize) return fresh(n);  // its own block; the current one stays open
        if (n > left_) {
            next_ = fresh(kSize);
            left_ = kSize;
        }
        std::uint8_t* at = next_;
        next_ += n;
        left_ -= n;
        return at;
    }
    void release() {
        for (std::uint8_t* b : blocks_) std::free(b);
        std::vector<std::uint8_t*>().swap(blocks_);
        next_ = nullptr;
        left_ = 0;
    }
    std::uint64_t used() const { return used_; }
    std::size_t count() const { return blocks_.size(); }

private:
    static constexpr std::size_t kSize = std::size_t{1} << 20;

    std::uint8_t* fresh(std::size_t n) {
        auto* b = static_cast<std::uint8_t*>(std::malloc(n));
        if (!b) {
            std::perror("malloc");
            std::exit(1);
        }
        prefault_pages(b, n);  // as process_file's packet blocks are
        blocks_.push_back(b);
        return b;
    }

    std::vector<std::uint8_t*> blocks_;
    std::uint8_t* next_ = nullptr;
    std::size_t left_ = 0;
    std::uint64_t used_ = 0;
};
#endif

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
        Flow& f = flows_.emplace_back();
        f.key = p.key;
        f.first_swapped = p.swapped;
        place(h, static_cast<std::uint32_t>(flows_.size()));
        return f;
    }
    const std::vector<Flow>& flows() const { return flows_; }

#ifdef MAIN_JOB_STORE
    void store(Flow& f, const Packet& p, const Record& r, bool up) {
        StoredHeader h{};
        h.ts_ns = r.ts_ns;
        h.index = r.index;
        h.caplen = r.caplen;
        h.wirelen = r.wirelen;
        h.link = r.link;
        h.flow = static_cast<std::uint32_t>(&f - flows_.data());
        h.seq = p.tcp ? p.seq : 0;
        h.ack = p.ack;
        h.app_len = static_cast<std::uint32_t>(p.app_len);
        h.ip_len = p.ip_len;
        h.net_off = static_cast<std::uint32_t>(p.net - r.bytes);
        h.transport_off = h.net_off + p.transport_off;
        h.payload_off = h.net_off + p.payload_off;
        h.sport = p.swapped ? p.key.pb : p.key.pa;
        h.dport = p.swapped ? p.key.pa : p.key.pb;
        h.vlan = p.key.vlan;
        h.window = p.window;
        h.ip_id = p.ip_id;
        h.proto = p.key.proto;
        h.version = p.key.v6 ? 6 : 4;
        h.direction = up ? 0 : 1;
        h.flags = p.tcp ? p.flags : 0;
        h.ttl = p.ttl;
        h.tcp_header = p.tcp_header;
        std::memcpy(h.src, p.swapped ? p.key.b : p.key.a, sizeof h.src);
        std::memcpy(h.dst, p.swapped ? p.key.a : p.key.b, sizeof h.dst);
        std::uint8_t* at = blocks_.take(sizeof h + r.caplen);
        std::memcpy(at, &h, sizeof h);
        std::memcpy(at + sizeof h, r.bytes, r.caplen);
        f.stored.push_back(at);
    }
    // Frees the flows and every stored packet.
    void clear() {
        std::vector<Flow>().swap(flows_);
        std::vector<std::uint32_t>().swap(slots_);
        blocks_.release();
    }
    const Blocks& blocks() const { return blocks_; }
#endif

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
#ifdef MAIN_JOB_STORE
    Blocks blocks_;
#endif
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
#ifdef MAIN_JOB_STORE
        p.ip_len = be16(net + 2);
        p.ip_id = be16(net + 4);
        p.ttl = net[8];
#endif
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
#ifdef MAIN_JOB_STORE
        p.ip_len = be16(net + 4) + 40u;
        p.ip_id = 0;
        p.ttl = net[7];
#endif
    } else {
        return false;
    }
    std::uint16_t sport = 0, dport = 0;
    p.tcp = false;
    p.app_len = 0;
    const std::size_t avail = end > pos ? end - pos : 0;
#ifdef MAIN_JOB_STORE
    p.net = net;
    p.transport_off = p.payload_off = static_cast<std::uint32_t>(pos);
    p.ack = 0;
    p.window = 0;
    p.tcp_header = 0;
#endif
    if (transport && proto == 6 && avail >= 20) {
        const std::uint8_t* t = net + pos;
        sport = be16(t);
        dport = be16(t + 2);
        p.tcp = true;
        p.seq = be32(t + 4);
        p.flags = t[13];
        const std::size_t header = (t[12] >> 4) >= 6 ? (t[12] >> 4) * 4u : 20u;
        p.app_len = avail > header ? avail - header : 0;
#ifdef MAIN_JOB_STORE
        p.ack = be32(t + 8);
        p.window = be16(t + 14);
        p.tcp_header = static_cast<std::uint8_t>(header);
        p.payload_off = static_cast<std::uint32_t>(pos + std::min(header, avail));
#endif
    } else if (transport && proto == 17 && avail >= 8) {
        sport = be16(net + pos);
        dport = be16(net + pos + 2);
#ifdef MAIN_JOB_STORE
        p.payload_off = static_cast<std::uint32_t>(pos + 8);
#endif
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

void track(FlowTable& table, const Packet& p, const Record& r, Counts& c) {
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
    f.bytes += r.wirelen;
    if (up) {
        ++f.up_packets;
        f.up_bytes += r.wirelen;
    }
#ifdef MAIN_JOB_STORE
    table.store(f, p, r, up);
#endif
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

    // Calls `fn(Record)` for every packet record (its index left 0).
    template <class Fn>
    bool walk(Fn&& fn) {
        if (n_ < 24) return false;
        std::uint32_t magic;
        std::memcpy(&magic, d_, 4);
        if (magic == 0x0A0D0D0A) return walk_pcapng(fn);
        if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) swap_ = true;
        else if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) return false;
        const std::uint64_t frac_ns = magic == 0xa1b23c4d || magic == 0x4d3cb2a1 ? 1 : 1000;
        const std::uint32_t link = u32(20) & 0x0FFFFFFF;
        for (std::size_t pos = 24; pos + 16 <= n_;) {
            const std::uint32_t caplen = u32(pos + 8), wirelen = u32(pos + 12);
            if (caplen > n_ - pos - 16) break;
            fn(Record{d_ + pos + 16, caplen, wirelen, link, u32(pos) * 1000000000ULL + u32(pos + 4) * frac_ns, 0});
            pos += 16 + std::size_t{caplen};
        }
        return true;
    }

private:
    // A pcapng interface: its link type and how its timestamp units convert
    // to nanoseconds (microseconds unless if_tsresol says otherwise).
    struct Iface {
        std::uint32_t link;
        std::uint64_t mul = 1000, div = 1;

        void resolution(std::uint8_t r) {
            const unsigned e = r & 0x7F;
            if (r & 0x80) {  // 2^-e seconds
                mul = 1000000000ULL;
                div = std::uint64_t{1} << std::min(e, 63u);
                return;
            }
            mul = div = 1;  // 10^-e seconds
            for (unsigned i = e; i < 9; ++i) mul *= 10;
            for (unsigned i = 9; i < std::min(e, 28u); ++i) div *= 10;
        }
        std::uint64_t ns(std::uint64_t ticks) const {
            return div == 1 ? ticks * mul
                            : static_cast<std::uint64_t>(static_cast<unsigned __int128>(ticks) * mul / div);
        }
    };

    template <class Fn>
    bool walk_pcapng(Fn&& fn) {
        std::vector<Iface> links;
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
                links.push_back(interface(pos, total));
            } else if (type == 6 && total >= 32) {
                const std::uint32_t iface = u32(pos + 8), caplen = u32(pos + 20), wirelen = u32(pos + 24);
                if (iface < links.size() && caplen <= total - 32) {
                    const Iface& i = links[iface];
                    fn(Record{d_ + pos + 28, caplen, wirelen, i.link,
                              i.ns(std::uint64_t{u32(pos + 12)} << 32 | u32(pos + 16)), 0});
                }
            } else if (type == 3 && total >= 16 && !links.empty()) {
                const std::uint32_t wirelen = u32(pos + 8);
                fn(Record{d_ + pos + 12, std::min<std::uint32_t>(wirelen, total - 16), wirelen, links[0].link, 0, 0});
            }
            pos += total;
        }
        return true;
    }

    Iface interface(std::size_t pos, std::uint32_t total) const {
        Iface i{u16(pos + 8)};
        for (std::size_t o = pos + 16; o + 4 <= pos + total - 4;) {
            const std::uint16_t code = u16(o), len = u16(o + 2);
            if (code == 0) break;
            if (code == 9 && len >= 1 && o + 5 <= pos + total - 4) i.resolution(d_[o + 4]);
            o += 4 + ((len + 3u) & ~3u);
        }
        return i;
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

// A flow as its dump line shows it, the first packet's source first.
struct FlowLine {
    const std::uint8_t *src, *dst;
    unsigned sport, dport, proto, vlan;
    bool v6;
    std::uint64_t packets, up_packets, bytes, retrans;
};

#ifdef MAIN_JOB_STORE
// Read back from the stored packets, so that the check against process_file
// covers what was written; a flow's first packet is always stored.
FlowLine line_of(const Flow& fl) {
    StoredHeader h;
    std::memcpy(&h, fl.stored.front(), sizeof h);
    const bool v6 = h.version == 6;
    const std::uint8_t* net = fl.stored.front() + sizeof h + h.net_off;
    FlowLine line{net + (v6 ? 8 : 12), net + (v6 ? 24 : 16), h.sport, h.dport, h.proto, h.vlan, v6, 0, 0, 0,
                  fl.retrans};
    for (const std::uint8_t* at : fl.stored) {
        std::memcpy(&h, at, sizeof h);
        ++line.packets;
        line.up_packets += h.direction == 0;
        line.bytes += h.wirelen;
    }
    return line;
}
#else
FlowLine line_of(const Flow& fl) {
    const Key& k = fl.key;
    const bool s = fl.first_swapped;
    return {s ? k.b : k.a, s ? k.a : k.b, s ? k.pb : k.pa, s ? k.pa : k.pb, k.proto, k.vlan, k.v6 != 0,
            fl.packets, fl.up_packets, fl.bytes, fl.retrans};
}
#endif

bool write_dump(const char* path, const FlowTable& table) {
    std::FILE* f = std::fopen(path, "w");
    if (!f) {
        std::perror(path);
        return false;
    }
    for (const Flow& fl : table.flows()) {
        const FlowLine l = line_of(fl);
        std::fprintf(f, "%s %u %s %u %u %u %llu %llu %llu %llu\n", endpoint_text(l.src, l.v6).c_str(), l.sport,
                     endpoint_text(l.dst, l.v6).c_str(), l.dport, l.proto, l.vlan,
                     static_cast<unsigned long long>(l.packets), static_cast<unsigned long long>(l.up_packets),
                     static_cast<unsigned long long>(l.bytes), static_cast<unsigned long long>(l.retrans));
    }
    return std::fclose(f) == 0;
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
    const bool ok = in.walk([&](Record r) {
        r.index = counts.records++;
        Packet p;
        if (decode(r.bytes, r.caplen, r.link, p)) track(table, p, r, counts);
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
    const std::size_t flows = table.flows().size();
    if (dump && !write_dump(dump, table)) return 1;
    std::printf("{\"records\": %llu, \"ip_packets\": %llu, \"flows\": %zu, \"stored\": %llu, \"retrans\": %llu, "
                "\"seconds\": %.6f, \"peak_rss_kib\": %ld",
                static_cast<unsigned long long>(counts.records), static_cast<unsigned long long>(counts.ip), flows,
                static_cast<unsigned long long>(counts.stored), static_cast<unsigned long long>(counts.retrans),
                seconds, u.ru_maxrss);
#ifdef MAIN_JOB_STORE
    const std::uint64_t stored_bytes = table.blocks().used();
    const std::size_t blocks = table.blocks().count();
    const auto t1 = std::chrono::steady_clock::now();
    table.clear();
    const double free_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    std::printf(", \"stored_bytes\": %llu, \"blocks\": %zu, \"free_seconds\": %.6f",
                static_cast<unsigned long long>(stored_bytes), blocks, free_seconds);
#endif
    std::printf("}\n");
    return 0;
}
