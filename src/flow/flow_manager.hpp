// The flow table: finds or creates the bidirectional flow of each packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/packet.hpp"
#include "flow/flow.hpp"
#include "flow/flow_key.hpp"

struct NativeFlowManagerConfig {
    double udp_timeout = 0.0;  // idle gap that splits a UDP flow; <= 0 never splits
    double tcp_cleanup_timeout = 300.0;
    std::int64_t max_flows = 100000;  // capacity of the active table
};

// A canonical key as the table stores it, with its hash kept beside it so
// that a packet's key is hashed once, at lookup.
struct FlowTableKey {
    NativeFlowKey key;
    std::uint64_t hash = 0;
};

struct FlowTableHash {
    using is_transparent = void;
    std::size_t operator()(const FlowTableKey& k) const { return k.hash; }
    std::size_t operator()(const FlowKeyView& v) const { return v.hash; }
};

struct FlowTableEqual {
    using is_transparent = void;
    bool operator()(const FlowTableKey& a, const FlowTableKey& b) const { return a.key == b.key; }
    bool operator()(const FlowKeyView& v, const FlowTableKey& k) const { return same(v, k.key); }
    bool operator()(const FlowTableKey& k, const FlowKeyView& v) const { return same(v, k.key); }

private:
    static bool same(const FlowKeyView& v, const NativeFlowKey& k) {
        return v.first_port == k.src_port && v.second_port == k.dst_port &&
               v.protocol == k.protocol && v.vlan_id == k.vlan_id && v.first_ip == k.src_ip &&
               v.second_ip == k.dst_ip;
    }
};

class NativeFlowManager {
public:
    NativeFlowManager() = default;
    explicit NativeFlowManager(const NativeFlowManagerConfig& cfg) : config(cfg) {}
    ~NativeFlowManager();
    NativeFlowManager(const NativeFlowManager&) = delete;
    NativeFlowManager& operator=(const NativeFlowManager&) = delete;

    // The packet's flow, created when new; null for a packet without an IP
    // layer or a new flow beyond max_flows. Never adds the packet.
    NativeFlow* get_or_create(const NativeParsedPacket& packet);

    std::size_t flow_count() const { return flows.size(); }
    std::size_t total_flow_count() const { return completed_flows.size() + flows.size(); }
    // Drops every flow; flows still referred to elsewhere live on, detached.
    void clear();
    // Completed flows (oldest first), then the active ones.
    std::vector<NativeFlow*> get_all_flows() const;

    NativeFlowManagerConfig config;
    std::unordered_map<FlowTableKey, std::shared_ptr<NativeFlow>, FlowTableHash, FlowTableEqual> flows;
    std::vector<std::shared_ptr<NativeFlow>> completed_flows;  // UDP flows closed by the idle split
};
