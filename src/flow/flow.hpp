// One bidirectional flow: its key, counters, per-packet sequences, per
// direction TCP state, and the packets themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/packet.hpp"
#include "flow/flow_key.hpp"
#include "flow/packet_list.hpp"

struct AggregatedFlowInfo;
struct NativeFlowFeatures;
class NativeParser;

struct NativeFlowMetrics {
    std::int64_t packet_count = 0;
    std::int64_t byte_count = 0;
    std::int64_t up_packet_count = 0;
    std::int64_t up_byte_count = 0;
    std::int64_t down_packet_count = 0;
    std::int64_t down_byte_count = 0;
    std::int64_t syn_count = 0;
    std::int64_t fin_count = 0;
    std::int64_t rst_count = 0;
    std::int64_t ack_count = 0;
    std::int64_t psh_count = 0;
    std::int64_t urg_count = 0;
    std::int64_t retrans_count = 0;
    std::int64_t out_of_order_count = 0;
    std::int64_t min_window = 0;  // 0: not yet set
    std::int64_t max_window = 0;
    std::int64_t sum_window = 0;
};

// Values of the state byte of one TCP direction.
struct TcpDirState {
    enum : std::uint8_t {
        NONE = 0,
        SYN_SENT = 1,     // SYN without ACK
        SYNACK_SENT = 3,  // SYN with ACK
        FIN_SENT = 4,     // FIN after SYNACK_SENT
        CLOSED = 5,       // FIN or ACK after FIN_SENT
        RESET = 10,
    };
};

// The state a direction moves to when it sends a segment with `flags`.
std::uint8_t next_tcp_state(std::uint8_t state, std::int64_t flags);

// Next expected TCP sequence number per direction (+1 or -1). Only the two
// directions exist, so two slots replace a general map.
class TcpNextSeq {
public:
    std::optional<std::uint32_t> find(int direction) const {
        const Slot& s = slot(direction);
        return s.set ? std::optional<std::uint32_t>(s.value) : std::nullopt;
    }
    void store(int direction, std::uint32_t value) { slot(direction) = {value, true}; }
    std::size_t size() const { return up_.set + down_.set; }
    void clear() { up_ = down_ = {}; }

private:
    struct Slot {
        std::uint32_t value = 0;
        bool set = false;
    };
    Slot& slot(int direction) { return direction == 1 ? up_ : down_; }
    const Slot& slot(int direction) const { return direction == 1 ? up_ : down_; }
    Slot up_;
    Slot down_;
};

// Flows are shared: the table holds one reference and every Python object
// of the flow holds another, so a flow that the table drops (clear) stays
// valid for whoever still refers to it.
class NativeFlow : public std::enable_shared_from_this<NativeFlow> {
public:
    NativeFlowKey key;  // orientation of the first packet
    // The canonical form of the key at creation, under which the flow table
    // finds the flow; kept apart from `key`, which Python may change.
    NativeFlowKey table_key;
    NativeFlowMetrics metrics;
    double start_time = 0.0;
    double end_time = 0.0;
    std::uint8_t client_tcp_state = TcpDirState::NONE;  // direction +1
    std::uint8_t server_tcp_state = TcpDirState::NONE;  // direction -1
    PacketList packets;  // a packet handed out by reference never moves
    bool is_quic = false;
    std::int32_t quic_dcid_len = 0;
    TcpNextSeq next_seq;

    NativeFlow() = default;
    NativeFlow(const NativeFlow&) = default;
    NativeFlow(NativeFlow&&) = default;
    NativeFlow& operator=(const NativeFlow&) = default;
    NativeFlow& operator=(NativeFlow&&) = default;

    // Direction of a packet against the stored key (+1 from the key's
    // source endpoint, else -1).
    int direction_of(const NativeParsedPacket& packet) const;

    // Updates the counters, then stores the packet's compact form, whose
    // is_client_to_server and packet_index are set here; the caller's
    // record is left as it is.
    void add_packet(const NativeParsedPacket& packet) { add_packet(packet, layers_in_use(packet)); }
    // The same, for a caller that has layers_in_use(packet) already.
    void add_packet(const NativeParsedPacket& packet, std::uint64_t layers);

    // The per-packet sequences, in the order the packets were added: wire,
    // IP, transport, application and payload lengths signed by direction,
    // timestamps, and TCP flags and windows of the TCP packets. Each
    // packet's values are those it had when it was added; they are taken
    // from its stored form the first time they are asked for, which keeps
    // them out of the per-packet work.
    const std::vector<std::int64_t>& seq_packet_lengths() const { return sequences().packet_lengths; }
    const std::vector<std::int64_t>& seq_ip_lengths() const { return sequences().ip_lengths; }
    const std::vector<std::int64_t>& seq_trans_lengths() const { return sequences().trans_lengths; }
    const std::vector<std::int64_t>& seq_app_lengths() const { return sequences().app_lengths; }
    const std::vector<double>& seq_timestamps() const { return sequences().timestamps; }
    const std::vector<std::int64_t>& seq_payload_bytes() const { return sequences().payload_bytes; }
    const std::vector<std::int64_t>& seq_tcp_flags() const { return sequences().tcp_flags; }
    const std::vector<std::int64_t>& seq_tcp_windows() const { return sequences().tcp_windows; }
    // Direction 1 advances client_tcp_state, any other value server_tcp_state.
    void update_tcp_state(const NativeParsedPacket& packet, int direction);
    bool is_tcp_closed() const;

    NativeFlowFeatures compute_features() const;
    // The flow condensed with the parser's engine; the parser is used only
    // during the call.
    AggregatedFlowInfo aggregate_full(const NativeParser& parser) const;

private:
    struct Sequences {
        std::vector<std::int64_t> packet_lengths;
        std::vector<std::int64_t> ip_lengths;
        std::vector<std::int64_t> trans_lengths;
        std::vector<std::int64_t> app_lengths;
        std::vector<double> timestamps;
        std::vector<std::int64_t> payload_bytes;
        std::vector<std::int64_t> tcp_flags;
        std::vector<std::int64_t> tcp_windows;
        std::size_t packets = 0;  // how many of the flow's packets are in

        Sequences() = default;
        Sequences(const Sequences&) = default;
        Sequences& operator=(const Sequences&) = default;
        // A moved-from flow has no packets left, and so none in here.
        Sequences(Sequences&& o) noexcept { *this = std::move(o); }
        Sequences& operator=(Sequences&& o) noexcept;
    };
    // The sequences with every packet added so far in them.
    const Sequences& sequences() const;
    mutable Sequences sequences_;
};

// Source address text and port of a packet, as flows see it: IPv4 before
// IPv6, TCP before UDP, port 0 without either.
std::string_view packet_src_ip(const NativeParsedPacket& p);
std::string_view packet_dst_ip(const NativeParsedPacket& p);
std::uint16_t packet_src_port(const NativeParsedPacket& p);
std::uint16_t packet_dst_port(const NativeParsedPacket& p);
