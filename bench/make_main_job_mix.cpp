// Writes the synthetic capture of the main-job benchmark: Ethernet frames of
// many interleaved TCP conversations and DNS exchanges, seeded, so the same
// arguments always give the same file.
//
//   make_main_job_mix OUT.pcap [packets] [seed]
//
// TCP conversations (a fifth over IPv6) open with a three-way handshake whose
// SYNs carry the usual options, exchange requests and responses split into
// 1448-byte segments with a timestamp option, acknowledge every second
// segment (delayed ACKs), and close with FIN/ACK from either side. Sequence
// numbers advance as a real stack's would, so nothing is a retransmission.
// DNS queries over UDP get their answer a little later. Every 5-tuple is used
// once, so each conversation and each DNS exchange is exactly one flow. The
// capture simply stops after the last packet, leaving the conversations still
// open at that moment unfinished. Checksums are correct.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
#include <vector>

namespace {

// xoshiro256** seeded through splitmix64.
class Rng {
public:
    // Four splitmix64 steps fill the state. Because the constant is added before mixing, a seed of
    // 0 still gives a nonzero state.
    explicit Rng(std::uint64_t seed) {
        for (auto& w : s_) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            w = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        // The output is taken from s_[1] before the state update, which then mixes all four words.
        const std::uint64_t out = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return out;
    }
    // Uniform in [lo, hi].
    std::uint32_t range(std::uint32_t lo, std::uint32_t hi) {
        // The width is computed in 64 bits, so range(0, 0xFFFFFFFF) divides by 2^32 rather than 0.
        // For example, range(1, 300) is next()%300 + 1.
        return lo + static_cast<std::uint32_t>(next() % (std::uint64_t{hi} - lo + 1));
    }
    // The top 53 bits scaled by 2^-53 give a double in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::array<std::uint64_t, 4> s_{};
};

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;
constexpr std::uint32_t kMss = 1448;  // 1500 - 20 (IPv4) - 32 (TCP with timestamps), for sizing
// Number of conversation slots alive at once. run draws one at random for each TCP packet, so
// their packets interleave.
constexpr std::size_t kConcurrent = 1500;
// run starts a query with chance kDnsShare/2 per packet, and each query later yields one answer.
constexpr double kDnsShare = 0.0175;  // of all packets; half queries, half answers
constexpr double kIpv6Share = 0.2;
constexpr double kTimestampShare = 0.7;  // conversations whose segments carry the timestamp option
// Repeated entries weight the draw: 443 comes up 4 times in 12.
constexpr std::uint16_t kServerPorts[] = {443, 443, 443, 443, 80, 80, 8080, 22, 22, 5432, 6379, 993};

struct Host {
    std::uint8_t mac[6];
    std::uint8_t addr[16];  // IPv4 in the first 4 bytes
};

// One packet of a conversation's script: its direction (1 = from the server), TCP flags and
// payload length.
struct Step {
    std::uint8_t from_server;
    std::uint8_t flags;
    std::uint16_t len;
};

struct Conversation {
    bool v6 = false;
    bool timestamps = false;
    const Host* client = nullptr;
    const Host* server = nullptr;
    std::uint16_t cport = 0, sport = 0;
    std::uint32_t seq[2] = {0, 0};  // next sequence number sent by client, server
    std::uint32_t tsval[2] = {0, 0};
    std::uint16_t ip_id[2] = {0, 0};
    std::vector<Step> steps;
    std::size_t next = 0;
};

// Serves as both the query and its pending answer. `due` counts packets written, and `order`
// breaks ties so equal dues pop in queue order. operator> makes std::greater<> a min-heap.
struct DnsAnswer {
    std::uint64_t due;
    std::uint64_t order;
    bool v6;
    std::uint16_t cport, id, name;
    std::uint32_t client;
    bool operator>(const DnsAnswer& o) const { return due != o.due ? due > o.due : order > o.order; }
};

// Ones' complement partial sum over big-endian 16-bit words. An odd last byte counts as the high
// byte of a zero-padded word.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
    for (; n >= 2; p += 2, n -= 2) acc += static_cast<std::uint32_t>(p[0] << 8 | p[1]);
    if (n) acc += static_cast<std::uint32_t>(p[0] << 8);
    return acc;
}

// Folds the carries back into the low 16 bits and complements the result, as the Internet checksum
// requires.
std::uint16_t fold(std::uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<std::uint16_t>(~acc & 0xFFFF);
}

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// Buffers records behind a little-endian pcap header: version 2.4, microsecond timestamps, snaplen
// 65535, link type 1 (Ethernet).
class Writer {
public:
    explicit Writer(std::FILE* f) : f_(f) {
        // The 2048 spare bytes hold a record that pushes the buffer past kBuf before the flush, so
        // appending it never reallocates.
        buf_.reserve(kBuf + 2048);
        const std::uint8_t header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
        buf_.insert(buf_.end(), header, header + 24);
    }
    ~Writer() { flush(); }

    // One record; `frame` is padded to the 60-byte Ethernet minimum.
    void record(std::uint64_t ts_us, const std::uint8_t* frame, std::size_t len) {
        // Short frames are zero-padded, and both caplen and wirelen record the padded length.
        const std::size_t caplen = std::max<std::size_t>(len, 60);
        std::uint8_t rec[16];
        const auto le32 = [](std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); };
        le32(rec, static_cast<std::uint32_t>(ts_us / 1000000));
        le32(rec + 4, static_cast<std::uint32_t>(ts_us % 1000000));
        le32(rec + 8, static_cast<std::uint32_t>(caplen));
        le32(rec + 12, static_cast<std::uint32_t>(caplen));
        buf_.insert(buf_.end(), rec, rec + 16);
        buf_.insert(buf_.end(), frame, frame + len);
        buf_.resize(buf_.size() + (caplen - len), 0);
        bytes_ += 16 + caplen;
        if (buf_.size() >= kBuf) flush();
    }
    bool flush() {
        // A short write returns false, but the buffer is cleared either way. main checks this call
        // itself, because the destructor's flush drops the result.
        const bool ok = std::fwrite(buf_.data(), 1, buf_.size(), f_) == buf_.size();
        buf_.clear();
        return ok;
    }
    // Plus the 24-byte file header, which is never counted in bytes_.
    std::uint64_t bytes() const { return bytes_ + 24; }

private:
    static constexpr std::size_t kBuf = 8 << 20;
    std::FILE* f_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t bytes_ = 0;
};

class Mix {
public:
    Mix(std::uint64_t seed, std::uint64_t packets) : rng_(seed), packets_(packets) {
        // All draws come from one generator, so the order here (content first, then each host
        // pool) fixes every later value for a seed.
        content_.resize(1 << 20);
        for (auto& b : content_) b = static_cast<std::uint8_t>(rng_.next());
        make_hosts(clients_, 4000, false, 10);
        make_hosts(clients6_, 1000, true, 0x11);
        make_hosts(servers_, 300, false, 172);
        make_hosts(servers6_, 80, true, 0xff);
        make_hosts(resolvers_, 2, false, 198);
        make_hosts(resolvers6_, 1, true, 0x53);
        ports_.resize(clients_.size());
        ports6_.resize(clients6_.size());
        router_ = Host{{0x02, 0x00, 0x5e, 0x00, 0x00, 0x01}, {}};
    }

    // Each iteration writes exactly one packet, so exactly `packets` are written. A due answer
    // goes first; otherwise a new query with chance kDnsShare/2; otherwise the next step of a
    // random live conversation. Queries still pending when the count is reached go unanswered.
    std::uint64_t run(Writer& out) {
        std::vector<Conversation> live(kConcurrent);
        for (auto& c : live) start(c);
        while (written_ < packets_) {
            // The clock advances 0 to 40 µs per packet, so packets can share a timestamp.
            ts_ += rng_.range(0, 40);
            if (!dns_.empty() && dns_.top().due <= written_) {
                const DnsAnswer a = dns_.top();
                dns_.pop();
                dns_packet(out, a, true);
            } else if (rng_.chance(kDnsShare / 2)) {
                DnsAnswer q{};
                q.v6 = rng_.chance(kIpv6Share);
                q.client = rng_.range(0, static_cast<std::uint32_t>((q.v6 ? clients6_ : clients_).size() - 1));
                q.cport = next_port(q.v6, q.client);
                q.id = static_cast<std::uint16_t>(rng_.next());
                q.name = static_cast<std::uint16_t>(rng_.range(0, 4999));
                // Due between 1 and 400 packets later, measured in written packets rather than
                // time.
                q.due = written_ + rng_.range(1, 400);
                q.order = ++flows_;
                dns_packet(out, q, false);
                dns_.push(q);
            } else {
                Conversation& c = live[rng_.range(0, static_cast<std::uint32_t>(kConcurrent - 1))];
                // A conversation counts as a flow only when its SYN is written. Slots never drawn
                // before the end add nothing.
                if (c.next == 0) ++flows_;
                tcp_packet(out, c, c.steps[c.next++]);
                // The finished slot immediately gets a new conversation with fresh hosts, port and
                // sequence numbers.
                if (c.next == c.steps.size()) start(c);
            }
        }
        return flows_;
    }

private:
    // IPv4 hosts are net.(i>>8).i.r for clients (net 10) and net.(16+(i>>8)).i.r for the others,
    // with r in 1..254. For example, server 300 is 172.17.44.r. IPv6 hosts share a 2001:db8
    // prefix, with the pool byte and the index in bytes 4 to 6.
    void make_hosts(std::vector<Host>& hosts, std::size_t n, bool v6, std::uint8_t net) {
        hosts.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            Host& h = hosts[i];
            h.mac[0] = 0x02;
            for (int k = 1; k < 6; ++k) h.mac[k] = static_cast<std::uint8_t>(rng_.next());
            std::memset(h.addr, 0, 16);
            if (v6) {
                const std::uint8_t prefix[6] = {0x20, 0x01, 0x0d, 0xb8, net, static_cast<std::uint8_t>(i >> 8)};
                std::memcpy(h.addr, prefix, 6);
                h.addr[6] = static_cast<std::uint8_t>(i);  // with byte 5, keeps the hosts apart
                // Mostly dense interface identifiers, some short ones (longer and shorter texts).
                const int from = rng_.chance(0.3) ? 14 : 8;
                for (int k = from; k < 16; ++k) h.addr[k] = static_cast<std::uint8_t>(rng_.next());
                // Keeps the final byte nonzero.
                h.addr[15] |= 1;
            } else {
                h.addr[0] = net;
                h.addr[1] = static_cast<std::uint8_t>(net == 10 ? i >> 8 : 16 + (i >> 8));
                h.addr[2] = static_cast<std::uint8_t>(i);
                h.addr[3] = static_cast<std::uint8_t>(1 + rng_.range(0, 253));
            }
        }
    }

    // Each client host steps through the ephemeral range, so a client's
    // 5-tuple repeats only after 28,232 of its own flows.
    std::uint16_t next_port(bool v6, std::uint32_t client) {
        std::uint16_t& p = (v6 ? ports6_ : ports_)[client];
        // Ports start at 0, so the first call gives 32768. The port wraps from 60999 back to
        // 32768.
        p = p < 32768 || p >= 60999 ? 32768 : p + 1;
        return p;
    }

    // Three requests in four are 1 to 300 bytes; the rest 300 to 2896 bytes (two kMss).
    std::uint32_t request_size() { return rng_.chance(0.75) ? rng_.range(1, 300) : rng_.range(300, 2 * kMss); }

    std::uint32_t response_size() {
        const double u = rng_.unit();
        // Cumulative shares: 67% up to 500 bytes, 26.5% up to 3 kMss, 6.2% up to 12 kMss, 0.3% up
        // to 48 kMss. The actual segment size is the conversation's own mss.
        if (u < 0.67) return rng_.range(1, 500);
        if (u < 0.935) return rng_.range(500, 3 * kMss);
        if (u < 0.997) return rng_.range(3 * kMss, 12 * kMss);
        return rng_.range(12 * kMss, 48 * kMss);
    }

    // `bytes` from one side in MSS segments; the other side acknowledges
    // every second segment, and the last odd one when its delayed-ACK timer
    // fires before it has data of its own to send (`lone_ack`).
    static void transfer(std::vector<Step>& steps, std::uint32_t mss, std::uint8_t from_server, std::uint32_t bytes,
                         bool lone_ack) {
        std::uint32_t segments = 0;
        // With 3000 bytes and mss 1448: data 1448, data 1448, ACK, data 104 with PSH, then an ACK
        // only if lone_ack, because the segment count is odd.
        while (bytes > 0) {
            const auto len = static_cast<std::uint16_t>(std::min(bytes, mss));
            bytes -= len;
            steps.push_back({from_server, static_cast<std::uint8_t>(kAck | (bytes == 0 ? kPsh : 0)), len});
            if (++segments % 2 == 0) steps.push_back({static_cast<std::uint8_t>(!from_server), kAck, 0});
        }
        if (segments % 2 == 1 && lone_ack) steps.push_back({static_cast<std::uint8_t>(!from_server), kAck, 0});
    }

    void start(Conversation& c) {
        c.v6 = rng_.chance(kIpv6Share);
        c.timestamps = rng_.chance(kTimestampShare);
        // Full-sized segments fill a 1500-byte IP packet: 1514-byte frames.
        const std::uint32_t mss = 1500 - (c.v6 ? 40 : 20) - (c.timestamps ? 32 : 20);
        const auto& clients = c.v6 ? clients6_ : clients_;
        const auto& servers = c.v6 ? servers6_ : servers_;
        const std::uint32_t client = rng_.range(0, static_cast<std::uint32_t>(clients.size() - 1));
        c.client = &clients[client];
        c.server = &servers[rng_.range(0, static_cast<std::uint32_t>(servers.size() - 1))];
        c.cport = next_port(c.v6, client);
        c.sport = kServerPorts[rng_.range(0, sizeof kServerPorts / sizeof kServerPorts[0] - 1)];
        for (int d = 0; d < 2; ++d) {
            c.seq[d] = static_cast<std::uint32_t>(rng_.next());
            c.tsval[d] = static_cast<std::uint32_t>(rng_.next());
            c.ip_id[d] = static_cast<std::uint16_t>(rng_.next());
        }
        // Resetting `next` to 0 lets run count the conversation as a new flow at its SYN.
        c.steps.clear();
        c.next = 0;
        c.steps.push_back({0, kSyn, 0});
        c.steps.push_back({1, kSyn | kAck, 0});
        c.steps.push_back({0, kAck, 0});
        // 1 to 31 request/response rounds follow the handshake.
        const std::uint32_t rounds = 1 + rng_.range(0, 30);
        for (std::uint32_t r = 0; r < rounds; ++r) {
            // On upload the client sends a response-sized body and the server answers with 1 to
            // 200 bytes. The client's trailing odd segment is then acknowledged by the server's
            // data rather than a lone ACK.
            if (rng_.chance(0.1)) {  // an upload
                transfer(c.steps, mss, 0, response_size(), false);
                transfer(c.steps, mss, 1, rng_.range(1, 200), true);
            } else {
                transfer(c.steps, mss, 0, request_size(), rng_.chance(0.3));
                transfer(c.steps, mss, 1, response_size(), true);
            }
        }
        // Either side may close, with the client closing 60% of the time. The closer's final ACK
        // ends the script.
        const std::uint8_t closer = rng_.chance(0.6) ? 0 : 1;
        c.steps.push_back({closer, kFin | kAck, 0});
        c.steps.push_back({static_cast<std::uint8_t>(!closer), kFin | kAck, 0});
        c.steps.push_back({closer, kAck, 0});
    }

    // Ethernet + IP header for `l4_len` transport bytes; returns the IP header size.
    std::size_t ip_header(std::uint8_t* f, bool v6, const Host& src, const Host& dst, bool to_router,
                          std::uint8_t proto, std::size_t l4_len, std::uint16_t id) {
        // to_router marks the client-side sender. Its frame goes to the router's MAC, and frames
        // toward a client come from the router's MAC. The TTL below is 64 on the client side and
        // 57 otherwise.
        std::memcpy(f, to_router ? router_.mac : dst.mac, 6);
        std::memcpy(f + 6, to_router ? src.mac : router_.mac, 6);
        std::uint8_t* ip = f + 14;
        if (v6) {
            put16(f + 12, 0x86dd);
            put32(ip, 0x60000000u);
            // The IPv6 payload length counts only the transport bytes, with no extension headers.
            put16(ip + 4, static_cast<std::uint32_t>(l4_len));
            ip[6] = proto;
            ip[7] = to_router ? 64 : 57;
            std::memcpy(ip + 8, src.addr, 16);
            std::memcpy(ip + 24, dst.addr, 16);
            return 40;
        }
        put16(f + 12, 0x0800);
        ip[0] = 0x45;
        ip[1] = 0;
        put16(ip + 2, static_cast<std::uint32_t>(20 + l4_len));
        put16(ip + 4, id);
        // Don't Fragment set, offset 0.
        put16(ip + 6, 0x4000);
        ip[8] = to_router ? 64 : 57;
        ip[9] = proto;
        // The checksum field must be zero while the header is summed.
        put16(ip + 10, 0);
        std::memcpy(ip + 12, src.addr, 4);
        std::memcpy(ip + 16, dst.addr, 4);
        put16(ip + 10, fold(sum16(ip, 20)));
        return 20;
    }

    static void l4_checksum(std::uint8_t* ip, bool v6, std::uint8_t proto, std::uint8_t* l4, std::size_t len,
                            std::size_t csum_at) {
        // Pseudo-header: both IPv6 addresses (32 bytes from offset 8) or both IPv4 addresses
        // (offset 12), plus protocol and length. The transport checksum field must already be
        // zero; callers write 0 before calling.
        std::uint32_t acc = v6 ? sum16(ip + 8, 32) : sum16(ip + 12, 8);
        acc += proto + static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xFFFF);
        std::uint16_t c = fold(sum16(l4, len, acc));
        // A UDP checksum of 0 would mean none was computed, so it is sent as 0xFFFF.
        if (proto == 17 && c == 0) c = 0xFFFF;
        put16(l4 + csum_at, c);
    }

    void tcp_packet(Writer& out, Conversation& c, const Step& s) {
        const int d = s.from_server;
        const Host& src = d ? *c.server : *c.client;
        const Host& dst = d ? *c.client : *c.server;
        const bool syn = s.flags & kSyn;
        // With timestamps, SYN options take 20 bytes and others 12. Without them, SYN options take
        // 12 and others none.
        const std::size_t hdr = c.timestamps ? (syn ? 40 : 32) : (syn ? 32 : 20);
        const std::size_t l4_len = hdr + s.len;
        // The IP ID counts up per direction. The IPv6 path ignores it.
        const std::size_t ip_len = ip_header(frame_, c.v6, src, dst, d == 0, 6, l4_len, c.ip_id[d]++);
        std::uint8_t* t = frame_ + 14 + ip_len;
        put16(t, d ? c.sport : c.cport);
        put16(t + 2, d ? c.cport : c.sport);
        put32(t + 4, c.seq[d]);
        // Only a bare SYN carries ack 0. Every other segment acknowledges all the peer has sent so
        // far.
        put32(t + 8, s.flags == kSyn ? 0 : c.seq[1 - d]);
        // The data offset is in 32-bit words: 32 bytes becomes 8, stored as 0x80.
        t[12] = static_cast<std::uint8_t>((hdr / 4) << 4);
        t[13] = s.flags;
        put16(t + 14, syn ? 64240 : 501);
        put16(t + 16, 0);
        put16(t + 18, 0);
        std::uint8_t* o = t + 20;
        // Each side's timestamp advances 1 to 4 ticks per packet it sends, before the options are
        // written.
        c.tsval[d] += 1 + static_cast<std::uint32_t>(rng_.range(0, 3));
        if (syn && c.timestamps) {  // MSS, SACK permitted, timestamps, NOP, window scale 7
            // The timestamp value sits at o+8 and the echo at o+12. A bare SYN echoes 0. The MSS
            // value at o+2 is filled in below.
            const std::uint8_t opts[20] = {2, 4, 0, 0, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 7};
            std::memcpy(o, opts, 20);
            put32(o + 8, c.tsval[d]);
            put32(o + 12, s.flags & kAck ? c.tsval[1 - d] : 0);
        } else if (syn) {  // MSS, NOP, window scale 8, NOP, NOP, SACK permitted
            const std::uint8_t opts[12] = {2, 4, 0, 0, 1, 3, 3, 8, 1, 1, 4, 2};
            std::memcpy(o, opts, 12);
        } else if (c.timestamps) {
            // NOP, NOP, timestamps: value at o+4, echo of the peer's latest at o+8.
            const std::uint8_t opts[12] = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
            std::memcpy(o, opts, 12);
            put32(o + 4, c.tsval[d]);
            put32(o + 8, c.tsval[1 - d]);
        }
        // The MSS option is 1460 or 1440 by IP version, whether or not timestamps shrink the real
        // segments.
        if (syn) put16(o + 2, c.v6 ? 1440 : 1460);
        if (s.len) {
            // The offset limit leaves 1500 bytes, which is more than the largest segment of 1460.
            std::memcpy(t + hdr, &content_[rng_.range(0, static_cast<std::uint32_t>(content_.size() - 1500))], s.len);
            // Looks like neither a TLS record nor an HTTP line.
            t[hdr] = static_cast<std::uint8_t>(0x80 | t[hdr]);
        }
        l4_checksum(frame_ + 14, c.v6, 6, t, l4_len, 16);
        // SYN and FIN each consume one sequence number, as data bytes do.
        c.seq[d] += s.len + (s.flags & (kSyn | kFin) ? 1 : 0);
        out.record(ts_, frame_, 14 + ip_len + l4_len);
        ++written_;
    }

    // A query and its answer come from the same DnsAnswer, so they share one 5-tuple. IPv4 clients
    // spread over the resolvers by index; IPv6 uses the single resolver.
    void dns_packet(Writer& out, const DnsAnswer& q, bool answer) {
        const Host& client = (q.v6 ? clients6_ : clients_)[q.client];
        const Host& resolver = q.v6 ? resolvers6_[0] : resolvers_[q.client % resolvers_.size()];
        std::uint8_t msg[512];
        put16(msg, q.id);
        // 0x0100 asks for recursion. 0x8180 marks a response with recursion desired and available.
        put16(msg + 2, answer ? 0x8180 : 0x0100);
        // The answer count is 1 to 4, taken from the name number.
        const std::uint32_t answers = answer ? 1 + q.name % 4 : 0;
        put16(msg + 4, 1);
        put16(msg + 6, answers);
        put16(msg + 8, 0);
        put16(msg + 10, 0);
        std::size_t n = 12;
        char label[16];
        // The name is svc<name>.example.net; at most 7 label bytes, so the message stays far below
        // 512.
        const int ll = std::snprintf(label, sizeof label, "svc%u", static_cast<unsigned>(q.name));
        msg[n++] = static_cast<std::uint8_t>(ll);
        std::memcpy(msg + n, label, static_cast<std::size_t>(ll));
        n += static_cast<std::size_t>(ll);
        for (const char* part : {"example", "net"}) {
            const std::size_t pl = std::strlen(part);
            msg[n++] = static_cast<std::uint8_t>(pl);
            std::memcpy(msg + n, part, pl);
            n += pl;
        }
        msg[n++] = 0;
        const std::uint16_t type = q.v6 ? 28 : 1;
        put16(msg + n, type);
        put16(msg + n + 2, 1);
        n += 4;
        for (std::uint32_t a = 0; a < answers; ++a) {
            // A compression pointer to offset 12, the question's name.
            put16(msg + n, 0xc00c);
            put16(msg + n + 2, type);
            put16(msg + n + 4, 1);
            put32(msg + n + 6, 300);
            const std::size_t rdlen = q.v6 ? 16 : 4;
            put16(msg + n + 10, static_cast<std::uint32_t>(rdlen));
            n += 12;
            // The address bytes come from the name number, so repeated names get identical
            // answers.
            for (std::size_t k = 0; k < rdlen; ++k) msg[n++] = static_cast<std::uint8_t>(q.name * 7 + a + k);
        }
        const Host& src = answer ? resolver : client;
        const Host& dst = answer ? client : resolver;
        const std::size_t l4_len = 8 + n;
        // The DNS ID doubles as the IPv4 ID.
        const std::size_t ip_len = ip_header(frame_, q.v6, src, dst, !answer, 17, l4_len, q.id);
        std::uint8_t* u = frame_ + 14 + ip_len;
        put16(u, answer ? 53 : q.cport);
        put16(u + 2, answer ? q.cport : 53);
        put16(u + 4, static_cast<std::uint32_t>(l4_len));
        put16(u + 6, 0);
        std::memcpy(u + 8, msg, n);
        l4_checksum(frame_ + 14, q.v6, 17, u, l4_len, 6);
        out.record(ts_, frame_, 14 + ip_len + l4_len);
        ++written_;
    }

    Rng rng_;
    std::uint64_t packets_;
    std::uint64_t written_ = 0;
    std::uint64_t ts_ = 1700000000ULL * 1000000;
    std::uint64_t flows_ = 0;
    std::vector<std::uint16_t> ports_, ports6_;
    std::vector<std::uint8_t> content_;
    std::vector<Host> clients_, clients6_, servers_, servers6_, resolvers_, resolvers6_;
    Host router_{};
    // The earliest-due answer is on top.
    std::priority_queue<DnsAnswer, std::vector<DnsAnswer>, std::greater<>> dns_;
    // Holds the largest frame, 1514 bytes.
    std::uint8_t frame_[1600]{};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.pcap [packets] [seed]\n", argv[0]);
        return 2;
    }
    // Defaults: a million packets, seed 1.
    const std::uint64_t packets = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::uint64_t flows = 0, bytes = 0;
    {
        Writer out(f);
        Mix mix(seed, packets);
        flows = mix.run(out);
        if (!out.flush()) {
            std::perror(argv[1]);
            return 1;
        }
        bytes = out.bytes();
    }
    if (std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    // `packets` is the requested count, which run always writes in full.
    std::printf("{\"packets\": %llu, \"flows\": %llu, \"bytes\": %llu}\n", static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(flows), static_cast<unsigned long long>(bytes));
    return 0;
}
