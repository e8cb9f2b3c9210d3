/*
 * FlowTable keeps active flows in a power-of-two slot array with linear probing. A memo indexed by
 * each key's quick hash sits in front of the probe. NativeFlowManager builds a canonical
 * FlowKeyView from each packet's addresses, ports, protocol and VLAN, and looks it up in the
 * table. It moves an idle UDP flow to completed_flows, then creates a new flow under the same key,
 * as long as the table is below max_flows.
 */
#include "flow/flow_manager.hpp"

#include <algorithm>
#include <utility>

namespace {

constexpr std::size_t kNpos = static_cast<std::size_t>(-1);
// A power of two, so that hash & (size - 1) picks the home slot.
constexpr std::size_t kFirstSlots = 64;

// A stored table_key holds the canonical order in src/dst, so the view's first endpoint is
// compared with src and its second with dst.
bool same_key(const FlowKeyView& v, const NativeFlowKey& k) {
    return v.first_port == k.src_port && v.second_port == k.dst_port && v.protocol == k.protocol &&
           v.vlan_id == k.vlan_id && same_text(v.first_ip, k.src_ip) && same_text(v.second_ip, k.dst_ip);
}

}  // namespace

std::size_t FlowTable::probe(const FlowKeyView& key) const {
    if (slots_.empty()) return kNpos;
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t hash = key.hash();
    // This always ends, because the table is at most half full and so has an empty slot.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.flow) return kNpos;
        if (s.hash == hash && same_key(key, s.flow->table_key)) return i;
    }
}

NativeFlow* FlowTable::find(const FlowKeyView& key) const {
    // memo_ stays empty until the first insert.
    if (memo_.empty()) return nullptr;  // no flow was ever stored
    NativeFlow*& known = memo(key);
    // Different keys can share one of the 4096 memo entries, so a hit counts only when the key
    // matches.
    if (known != nullptr && same_key(key, known->table_key)) return known;
    const std::size_t i = probe(key);
    if (i == kNpos) return nullptr;
    // On a miss, the entry is pointed at the flow just found.
    known = slots_[i].flow.get();
    return known;
}

void FlowTable::grow() {
    std::vector<Slot> old(slots_.empty() ? kFirstSlots : slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
        if (!s.flow) continue;
        // Re-homing uses the stored hash with the new mask, so no key is hashed again.
        std::size_t i = s.hash & mask;
        while (slots_[i].flow) i = (i + 1) & mask;
        slots_[i] = std::move(s);
    }
}

NativeFlow* FlowTable::insert(const FlowKeyView& key, std::shared_ptr<NativeFlow> flow) {
    if (memo_.empty()) memo_.assign(kMemo, nullptr);
    // Grows whenever one more flow would pass half full. The first insert goes from 0 to 64 slots;
    // with 32 flows in 64 slots, the 33rd gives 66 > 64 and the table doubles to 128.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t hash = key.hash();
    std::size_t i = hash & mask;
    while (slots_[i].flow) i = (i + 1) & mask;
    slots_[i].hash = hash;
    slots_[i].flow = std::move(flow);
    ++size_;
    memo(key) = slots_[i].flow.get();
    return slots_[i].flow.get();
}

std::shared_ptr<NativeFlow> FlowTable::take(const FlowKeyView& key) {
    std::size_t hole = probe(key);
    if (hole == kNpos) return nullptr;
    std::shared_ptr<NativeFlow> out = std::move(slots_[hole].flow);
    --size_;
    // The entry is cleared only when it points at this flow, since another key may own it.
    if (memo(key) == out.get()) memo(key) = nullptr;  // the memo holds flows of the table only
    // Backward-shift deletion: pull later members of the probe run into the
    // hole unless their home slot lies cyclically after the hole.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t j = (hole + 1) & mask; slots_[j].flow; j = (j + 1) & mask) {
        const std::size_t home = slots_[j].hash & mask;
        // A member stays when its home lies cyclically in (hole, j]. For example, with hole 5 and
        // j 7, home 6 stays and home 4 moves. With wrap, hole 62 and j 1 in 64 slots, only homes
        // 63, 0 and 1 stay.
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        slots_[hole] = std::move(slots_[j]);
        hole = j;
    }
    return out;
}

void FlowTable::clear() {
    std::fill(memo_.begin(), memo_.end(), nullptr);
    for (Slot& s : slots_) s.flow.reset();
    size_ = 0;
}

NativeFlowManager::~NativeFlowManager() {
    while (!completed_flows.empty()) completed_flows.pop_back();
    flows.clear();
}

NativeFlow* NativeFlowManager::get_or_create(const NativeParsedPacket& p) {
    std::string_view src, dst;
    std::uint8_t proto;
    if (p.has_ip) {
        src = p.ip.src;
        dst = p.ip.dst;
        proto = static_cast<std::uint8_t>(p.ip.proto);
    } else if (p.has_ip6) {
        src = p.ip6.src;
        dst = p.ip6.dst;
        proto = static_cast<std::uint8_t>(p.ip6.next_header);
    } else {
        return nullptr;
    }
    const std::uint16_t sport = packet_src_port(p);
    const std::uint16_t dport = packet_dst_port(p);
    // Packets without a VLAN tag use id 0.
    const std::uint16_t vlan = p.has_vlan ? static_cast<std::uint16_t>(p.vlan.vlan_id) : 0;
    const FlowKeyView view(src, sport, dst, dport, proto, vlan);

    if (NativeFlow* flow = flows.find(view)) {
        // NaN on either side compares false: no split.
        const bool idle = proto == 17 && config.udp_timeout > 0 &&
                          (p.timestamp - flow->end_time) > config.udp_timeout;
        if (!idle) return flow;
        // Room first, so that a failed allocation leaves the flow in the table.
        if (completed_flows.size() == completed_flows.capacity())
            completed_flows.reserve(completed_flows.empty() ? 16 : completed_flows.size() * 2);
        // The old flow leaves the table, and a new one is created below under the same key.
        completed_flows.push_back(flows.take(view));
    }

    // The limit counts only active flows; completed flows do not count.
    if (static_cast<std::int64_t>(flows.size()) >= config.max_flows) return nullptr;
    auto flow = std::make_shared<NativeFlow>();
    // key keeps this packet's orientation, while table_key is canonical for the lookups.
    flow->key = NativeFlowKey{std::string(src), std::string(dst), sport, dport, proto, vlan};
    flow->table_key = view.to_key();
    flow->start_time = flow->end_time = p.timestamp;
    flow->packets.use_arena(packet_arena);
    return flows.insert(view, std::move(flow));
}

void NativeFlowManager::clear() {
    completed_flows.clear();
    flows.clear();
    // New flows use a fresh arena, and the old arena is freed with the last flow that holds it.
    packet_arena = std::make_shared<PacketArena>();
}

std::vector<NativeFlow*> NativeFlowManager::get_all_flows() const {
    std::vector<NativeFlow*> out;
    // Completed flows come first, in closing order, then active flows in slot order.
    out.reserve(total_flow_count());
    for (const auto& f : completed_flows) out.push_back(f.get());
    flows.for_each([&](NativeFlow* f) { out.push_back(f); });
    return out;
}
