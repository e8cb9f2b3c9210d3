// The flow table: finds or creates the bidirectional flow of each packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/packet.hpp"
#include "flow/flow.hpp"
#include "flow/flow_key.hpp"

struct NativeFlowManagerConfig {
    double udp_timeout = 0.0;  // idle gap that splits a UDP flow; <= 0 never splits
    double tcp_cleanup_timeout = 300.0;
    std::int64_t max_flows = 100000;  // capacity of the active table
};

// The active flows by canonical key: open addressing with linear probing
// over slots that hold the key's hash and the flow. A lookup that finds its
// flow touches one slot and the flow itself (which holds the canonical key,
// and which the caller reads next anyway), where a node-based map would
// chase two more pointers through cold memory.
class FlowTable {
public:
    std::size_t size() const { return size_; }
    // The flow stored under the key, or null.
    NativeFlow* find(const FlowKeyView& key) const;
    // Stores a flow whose table_key is the canonical form of `key`; the key
    // must not be present.
    NativeFlow* insert(const FlowKeyView& key, std::shared_ptr<NativeFlow> flow);
    // Removes the flow stored under the key and hands it over.
    std::shared_ptr<NativeFlow> take(const FlowKeyView& key);
    // Drops every flow; the slot array keeps its size.
    void clear();
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.flow) f(s.flow.get());
    }
    double load_factor() const { return slots_.empty() ? 0.0 : double(size_) / double(slots_.size()); }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::shared_ptr<NativeFlow> flow;  // empty slot when null
    };
    std::size_t probe(const FlowKeyView& key) const;  // slot of the key, or npos
    void grow();

    std::vector<Slot> slots_;  // power-of-two size, at most half full
    std::size_t size_ = 0;

    // In front of the slots, a memo by the key's quick hash of the flow last
    // found or stored there: a hit, checked against the flow's key as a
    // probe checks it, spares the table's hash and the slot's cache miss.
    // Every flow in it is in the table: take() and clear() drop theirs. Made
    // with the first flow.
    static constexpr std::size_t kMemo = 4096;
    NativeFlow*& memo(const FlowKeyView& key) const { return memo_[key.quick & (kMemo - 1)]; }
    mutable std::vector<NativeFlow*> memo_;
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
    FlowTable flows;
    std::vector<std::shared_ptr<NativeFlow>> completed_flows;  // UDP flows closed by the idle split
    // Where the manager's flows store their packets; clear() starts a fresh
    // one, and the old one goes with the last flow using it.
    std::shared_ptr<PacketArena> packet_arena = std::make_shared<PacketArena>();
};
