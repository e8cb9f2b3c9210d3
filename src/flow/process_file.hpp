// Whole-file processing: read, filter, decode and track every packet of a
// capture file into a flow table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture/pcap_reader.hpp"
#include "engine/packet.hpp"
#include "flow/flow_manager.hpp"

class ProtocolEngine;

struct ProcessConfig {
    bool filter_ack = false;      // drop pure acknowledgements
    bool filter_rst = false;      // drop segments with RST set
    bool filter_retrans = true;   // drop retransmissions (counted either way)
    NativeFlowManagerConfig flow_config;  // carried only: the manager keeps its own
    std::int32_t app_layer_mode = 0;
    bool save_raw_bytes = false;
};

struct ProcessStats {
    std::int64_t packets_processed = 0;
    std::int64_t packets_filtered = 0;
    std::int64_t flows_created = 0;  // every flow the manager holds after the run
    std::int64_t errors = 0;
    // IP packets left out because the flow table was full (max_flows); not
    // bound as a counter, the binding warns about them at the end of a run.
    std::int64_t untracked_table_full = 0;
};

// Everything after decoding, for one packet: lengths and time from its
// record, the TCP drops (resets, pure ACKs, retransmissions, as configured),
// the flow lookup, the retransmission test, TCP state, QUIC marking and
// short-header records, and finally adding the packet to its flow.
// The record is a scratch one: it is changed on the way, and the flow stores
// a compact copy of it. Returns the record's layers that may differ from
// their defaults afterwards (a mask in the order of for_layers), which is
// all a later decode into it needs to reset.
std::uint64_t track_packet(NativeParsedPacket& packet, const RawPacket& record, const ProcessConfig& config,
                           NativeFlowManager& manager, ProcessStats& stats);
inline void track_packet(std::unique_ptr<NativeParsedPacket> packet, const RawPacket& record,
                         const ProcessConfig& config, NativeFlowManager& manager, ProcessStats& stats) {
    track_packet(*packet, record, config, manager, stats);
}

// The filter of a run. One that raw bytes can decide is asked before
// decoding, so rejected records cost no decode; any other judges each record
// in its decoded form (the binding builds the dict form the filter reads).
class RecordFilter {
public:
    virtual ~RecordFilter() = default;
    virtual bool raw_capable() const = 0;
    virtual bool matches_raw(const RawPacket& record) const = 0;
    virtual bool matches_decoded(const RawPacket& record) const = 0;
};

// Reads every record of the capture file, filters (null: keep everything),
// decodes with the engine and tracks each packet into `manager`. The
// reader's open errors propagate before any record is read; the reader is
// closed however the loop ends.
ProcessStats process_file(const std::string& path, const ProtocolEngine& engine, const RecordFilter* filter,
                          const ProcessConfig& config, NativeFlowManager& manager);
