/*
 * Keeps per-flow bookkeeping. Helpers read the address and port from the IPv4/IPv6 and TCP/UDP
 * layers. add_packet folds each packet into wrapping counters and stores its compact form in the
 * packet list. sequences() then builds the per-packet vectors lazily from those stored forms,
 * extending a mutable cache by only the packets added since its last call. Each direction's TCP
 * state advances through next_tcp_state, driven by update_tcp_state, and is_tcp_closed reads both.
 */
#include "flow/flow.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "flow/wrapping.hpp"

std::string_view packet_src_ip(const NativeParsedPacket& p) {
    if (p.has_ip) return p.ip.src;
    if (p.has_ip6) return p.ip6.src;
    return {};
}

std::string_view packet_dst_ip(const NativeParsedPacket& p) {
    if (p.has_ip) return p.ip.dst;
    if (p.has_ip6) return p.ip6.dst;
    return {};
}

std::uint16_t packet_src_port(const NativeParsedPacket& p) {
    if (p.has_tcp) return static_cast<std::uint16_t>(p.tcp.sport);
    if (p.has_udp) return static_cast<std::uint16_t>(p.udp.sport);
    return 0;
}

std::uint16_t packet_dst_port(const NativeParsedPacket& p) {
    if (p.has_tcp) return static_cast<std::uint16_t>(p.tcp.dport);
    if (p.has_udp) return static_cast<std::uint16_t>(p.udp.dport);
    return 0;
}

// RST (0x04) overrides everything. The 0x12 mask separates SYN alone from SYN with ACK. FIN moves
// SYNACK_SENT to FIN_SENT and FIN_SENT to CLOSED, and leaves other states as they are. For
// example, NONE with flags 0x12 gives SYNACK_SENT, and SYN_SENT with a FIN stays SYN_SENT.
std::uint8_t next_tcp_state(std::uint8_t state, std::int64_t flags) {
    if (flags & 0x04) return TcpDirState::RESET;
    if ((flags & 0x12) == 0x02) return TcpDirState::SYN_SENT;
    if ((flags & 0x12) == 0x12) return TcpDirState::SYNACK_SENT;
    if (flags & 0x01) {
        if (state == TcpDirState::SYNACK_SENT) return TcpDirState::FIN_SENT;
        if (state == TcpDirState::FIN_SENT) return TcpDirState::CLOSED;
        return state;
    }
    if ((flags & 0x10) && state == TcpDirState::FIN_SENT) return TcpDirState::CLOSED;
    return state;
}

int NativeFlow::direction_of(const NativeParsedPacket& packet) const {
    return key.direction(packet_src_ip(packet), packet_src_port(packet));
}

void NativeFlow::add_packet(const NativeParsedPacket& p, std::uint64_t layers) {
    // Lengths and counters may come from Python with any 64-bit value;
    // wrapping arithmetic keeps extreme ones defined.
    metrics.packet_count = wrapping_add(metrics.packet_count, 1);
    metrics.byte_count = wrapping_add(metrics.byte_count, p.wirelen);

    const int d = direction_of(p);
    // Only direction 1 counts as up; every other value goes to the down counters.
    if (d == 1) {
        metrics.up_packet_count = wrapping_add(metrics.up_packet_count, 1);
        metrics.up_byte_count = wrapping_add(metrics.up_byte_count, p.wirelen);
    } else {
        metrics.down_packet_count = wrapping_add(metrics.down_packet_count, 1);
        metrics.down_byte_count = wrapping_add(metrics.down_byte_count, p.wirelen);
    }

    if (p.has_tcp) {
        const std::int64_t flags = p.tcp.flags;
        const std::int64_t win = p.tcp.win;
        if (flags & 0x02) metrics.syn_count = wrapping_add(metrics.syn_count, 1);
        if (flags & 0x01) metrics.fin_count = wrapping_add(metrics.fin_count, 1);
        if (flags & 0x04) metrics.rst_count = wrapping_add(metrics.rst_count, 1);
        if (flags & 0x10) metrics.ack_count = wrapping_add(metrics.ack_count, 1);
        if (flags & 0x08) metrics.psh_count = wrapping_add(metrics.psh_count, 1);
        if (flags & 0x20) metrics.urg_count = wrapping_add(metrics.urg_count, 1);
        // A window of 0 leaves min_window at its "not set" value.
        if (metrics.min_window == 0 || win < metrics.min_window) metrics.min_window = win;
        if (win > metrics.max_window) metrics.max_window = win;
        metrics.sum_window = wrapping_add(metrics.sum_window, win);
    }

    // end_time only grows, so a late packet with an older timestamp does not pull it back;
    // start_time is not touched here.
    if (p.timestamp > end_time) end_time = p.timestamp;

    // The index is the list size before appending, so the first packet gets 0.
    packets.append(p, d == 1, static_cast<std::int64_t>(packets.size()), layers);
}

NativeFlow::Sequences& NativeFlow::Sequences::operator=(Sequences&& o) noexcept {
    packet_lengths = std::move(o.packet_lengths);
    ip_lengths = std::move(o.ip_lengths);
    trans_lengths = std::move(o.trans_lengths);
    app_lengths = std::move(o.app_lengths);
    timestamps = std::move(o.timestamps);
    payload_bytes = std::move(o.payload_bytes);
    tcp_flags = std::move(o.tcp_flags);
    tcp_windows = std::move(o.tcp_windows);
    // Zeroing the source's count keeps it from claiming packets whose values were moved out of its
    // vectors.
    packets = std::exchange(o.packets, 0);
    return *this;
}

namespace {

// Room for `needed` values, at least doubling what is there: a caller that
// reads the sequences after every packet extends them one value at a time,
// and an exact reserve would then copy them all each time. The first fill
// is exact.
template <class T>
void reserve_for(std::vector<T>& v, std::size_t needed) {
    // For example, capacity 8 and needed 9 reserve 16, while an empty vector asked for 5 reserves
    // exactly 5.
    if (needed > v.capacity()) v.reserve(std::max(needed, 2 * v.capacity()));
}

}  // namespace

const NativeFlow::Sequences& NativeFlow::sequences() const {
    Sequences& s = sequences_;
    const std::size_t n = packets.size();
    // s.packets counts packets, not entries, because the TCP vectors skip non-TCP packets; once it
    // reaches the list size, nothing is rebuilt.
    if (s.packets >= n) return s;
    // Every packet adds a value to each of these but the last two, which
    // take the TCP packets' only.
    std::vector<std::int64_t>* const ints[] = {&s.packet_lengths, &s.ip_lengths, &s.trans_lengths, &s.app_lengths,
                                               &s.payload_bytes, &s.tcp_flags, &s.tcp_windows};
    // Only the first five vectors are reserved up front; how many TCP entries will come is not
    // known in advance.
    constexpr std::size_t kEveryPacket = 5;
    std::size_t sizes[std::size(ints)];
    for (std::size_t k = 0; k < std::size(ints); ++k) sizes[k] = ints[k]->size();
    const std::size_t times = s.timestamps.size();
    try {
        for (std::size_t k = 0; k < kEveryPacket; ++k) reserve_for(*ints[k], sizes[k] + (n - s.packets));
        reserve_for(s.timestamps, times + (n - s.packets));
        SequenceValues v;
        for (std::size_t i = s.packets; i < n; ++i) {
            packets.stored_values(i, v);
            // A direction of -1 marks server-to-client values when with_direction signs them.
            const int d = v.client_to_server ? 1 : -1;
            s.packet_lengths.push_back(with_direction(v.wirelen, d));
            s.ip_lengths.push_back(with_direction(v.ip_len, d));
            s.trans_lengths.push_back(with_direction(v.trans_len, d));
            s.app_lengths.push_back(with_direction(v.app_len, d));
            s.timestamps.push_back(v.timestamp);
            s.payload_bytes.push_back(with_direction(v.payload_len, d));
            if (v.has_tcp) {
                s.tcp_flags.push_back(v.tcp_flags);
                s.tcp_windows.push_back(v.tcp_win);
            }
        }
    } catch (...) {
        // Running out of memory leaves the sequences as they were.
        for (std::size_t k = 0; k < std::size(ints); ++k) ints[k]->resize(sizes[k]);
        s.timestamps.resize(times);
        throw;
    }
    s.packets = n;
    return s;
}

void NativeFlow::update_tcp_state(const NativeParsedPacket& packet, int direction) {
    // Any direction other than 1 advances the server side.
    std::uint8_t& state = direction == 1 ? client_tcp_state : server_tcp_state;
    state = next_tcp_state(state, packet.tcp.flags);
}

bool NativeFlow::is_tcp_closed() const {
    // NONE counts as done, so a side that never sent a segment does not hold the flow open; RESET
    // does not count as closed.
    auto done = [](std::uint8_t s) { return s == TcpDirState::NONE || s == TcpDirState::CLOSED; };
    return done(client_tcp_state) && done(server_tcp_state);
}
