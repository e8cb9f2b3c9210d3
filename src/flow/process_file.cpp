#include "flow/process_file.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "engine/packet_layers.hpp"
#include "engine/protocol_engine.hpp"
#include "flow/wrapping.hpp"

namespace {

constexpr std::int64_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// Pure acknowledgement: ACK alone, no payload, no options.
bool is_pure_ack(const NativeParsedPacket& p) {
    return p.tcp.flags == kAck && p.app_len == 0 && p.tcp.options.empty();
}

enum class SeqVerdict { in_order, retransmission };

// Sequence-space test against the next expected number of the packet's
// direction (RFC 793 arithmetic modulo 2^32). A keep-alive (at most one
// byte at expected - 1) and new data are in order; a segment that ends at
// or before the end already seen is a retransmission.
SeqVerdict check_sequence(NativeFlow& flow, const NativeParsedPacket& p, int direction) {
    const std::int64_t flags = p.tcp.flags;
    const std::uint64_t seglen = static_cast<std::uint64_t>(p.app_len) + ((flags & kFin) ? 1 : 0) +
                                 ((flags & kSyn) ? 1 : 0);
    if (seglen == 0) return SeqVerdict::in_order;  // pure ACKs never touch the sequence state

    const auto seq = static_cast<std::uint32_t>(p.tcp.seq);
    const std::uint32_t next = seq + static_cast<std::uint32_t>(seglen);
    const auto expected = flow.next_seq.find(direction);
    if (!expected) {
        flow.next_seq.store(direction, next);
        return SeqVerdict::in_order;
    }
    const bool keep_alive = p.app_len <= 1 && !(flags & (kSyn | kFin)) && seq == *expected - 1u;
    if (keep_alive) return SeqVerdict::in_order;
    if (static_cast<std::int32_t>(next - *expected) > 0) {
        flow.next_seq.store(direction, next);
        return SeqVerdict::in_order;
    }
    return SeqVerdict::retransmission;
}

// A UDP packet of a QUIC flow whose first payload byte has the header-form
// bit clear and the fixed bit set (RFC 9000, 17.3) gets a short-header
// record carrying the connection ID length learned from the long headers.
void tag_short_header(const NativeFlow& flow, NativeParsedPacket& p) {
    const std::vector<std::uint8_t>& frame = p.raw_frame;
    if (!flow.is_quic || !p.has_udp || p.app_len < 2 || frame.empty()) return;
    const std::int64_t size = static_cast<std::int64_t>(frame.size());
    const std::int64_t off = p.caplen - p.app_len;
    if (off < 0 || off >= size) return;
    const std::int64_t rem = size - off;
    if (rem < 2) return;
    const std::uint8_t b = frame[static_cast<std::size_t>(off)];
    if (b < 0x40 || b > 0x7f) return;
    const std::int32_t dcid_len = flow.quic_dcid_len;
    if (dcid_len < 0 || dcid_len >= rem) return;

    p.quic = NativeQUICInfo{};
    p.has_quic = true;
    p.quic.is_long_header = false;
    p.quic.spin_bit = ((b >> 5) & 1) != 0;
    p.quic.dcid_len = dcid_len;
    const auto* start = frame.data() + off + 1;
    p.quic.dcid.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(dcid_len));
    p.quic.packet_type_str = "1-RTT";
}

// Short-header tagging needs the frame; only UDP packets pay for the copy.
void keep_udp_frame(NativeParsedPacket& p, const RawPacket& record) {
    if (p.has_udp && p.raw_frame.empty() && record.data != nullptr)
        p.raw_frame.assign(record.data, record.data + record.caplen);
}

// Decodes one record into the run's scratch record, whose layers outside
// `dirty` hold their defaults.
void decode_record(const ProtocolEngine& engine, const RawPacket& r, const ProcessConfig& config,
                   NativeParsedPacket& out, std::uint64_t dirty) {
    engine.parse_packet_struct_into(out, r.data, r.caplen, static_cast<std::int32_t>(r.link_type),
                                    config.save_raw_bytes, config.app_layer_mode, dirty);
}

// Everything track_packet does before the packet is added: the flow it
// goes to, or null where it is dropped or not tracked.
NativeFlow* flow_to_add_to(NativeParsedPacket& p, const RawPacket& record, const ProcessConfig& config,
                           NativeFlowManager& manager, ProcessStats& stats) {
    p.timestamp = record.timestamp;
    p.caplen = record.caplen;
    p.wirelen = record.wirelen;
    keep_udp_frame(p, record);

    if (p.has_tcp) {
        if (config.filter_rst && (p.tcp.flags & kRst)) {
            ++stats.packets_filtered;
            return nullptr;
        }
        if (config.filter_ack && is_pure_ack(p)) {
            ++stats.packets_filtered;
            return nullptr;
        }
    }

    NativeFlow* flow = manager.get_or_create(p);
    if (flow == nullptr) {
        // Without an IP layer there is no flow to find; with one, the table is full.
        if (p.has_ip || p.has_ip6) ++stats.untracked_table_full;
        return nullptr;
    }
    const int d = flow->direction_of(p);

    if (p.has_tcp) {
        if (check_sequence(*flow, p, d) == SeqVerdict::retransmission) {
            flow->metrics.retrans_count = wrapping_add(flow->metrics.retrans_count, 1);
            if (config.filter_retrans) {
                ++stats.packets_filtered;
                return nullptr;
            }
        }
        std::uint8_t& state = d == 1 ? flow->client_tcp_state : flow->server_tcp_state;
        state = next_tcp_state(state, p.tcp.flags);
    }

    if (p.has_quic) {
        if (p.quic.is_long_header) {
            flow->is_quic = true;
            if (p.quic.dcid_len > 0) flow->quic_dcid_len = static_cast<std::int32_t>(p.quic.dcid_len);
        }
    } else {
        tag_short_header(*flow, p);
    }
    return flow;
}

}  // namespace

std::uint64_t track_packet(NativeParsedPacket& p, const RawPacket& record, const ProcessConfig& config,
                           NativeFlowManager& manager, ProcessStats& stats) {
    NativeFlow* flow = flow_to_add_to(p, record, config, manager, stats);
    const std::uint64_t layers = layers_in_use(p);  // the record as it now stands
    if (flow != nullptr) flow->add_packet(p, layers);
    return layers;
}

ProcessStats process_file(const std::string& path, const ProtocolEngine& engine, const RecordFilter* filter,
                          const ProcessConfig& config, NativeFlowManager& manager) {
    ProcessStats stats;
    NativePcapReader reader(path);  // its destructor closes it on every way out
    reader.open();
    const bool raw_filter = filter != nullptr && filter->raw_capable();
    const RecordFilter* decoded_filter = raw_filter ? nullptr : filter;
    NativeParsedPacket packet;  // every record is decoded into this one
    std::uint64_t dirty = kAllLayers;  // its layers that the next decode must reset

    while (const std::optional<RawPacket> record = reader.next_packet()) {
        ++stats.packets_processed;
        if (raw_filter && !filter->matches_raw(*record)) {
            ++stats.packets_filtered;
            continue;
        }
        if (decoded_filter != nullptr && !decoded_filter->matches_decoded(*record)) {
            ++stats.packets_filtered;
            continue;
        }
        decode_record(engine, *record, config, packet, dirty);
        keep_udp_frame(packet, *record);  // the frame's copy reads the mapping too
        reader.check_not_shrunk();        // a record cut while it was read is not stored
        dirty = track_packet(packet, *record, config, manager, stats);
        reader.release_read();  // every record is copied out by now
    }
    reader.close();
    stats.flows_created = static_cast<std::int64_t>(manager.total_flow_count());
    return stats;
}
