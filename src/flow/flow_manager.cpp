#include "flow/flow_manager.hpp"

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
    const std::uint16_t vlan = p.has_vlan ? static_cast<std::uint16_t>(p.vlan.vlan_id) : 0;
    const FlowKeyView view(src, sport, dst, dport, proto, vlan);

    auto it = flows.find(view);
    if (it != flows.end()) {
        NativeFlow* flow = it->second.get();
        // NaN on either side compares false: no split.
        const bool idle = proto == 17 && config.udp_timeout > 0 &&
                          (p.timestamp - flow->end_time) > config.udp_timeout;
        if (!idle) return flow;
        completed_flows.push_back(std::move(it->second));
        flows.erase(it);
    }

    if (static_cast<std::int64_t>(flows.size()) >= config.max_flows) return nullptr;
    auto flow = std::make_shared<NativeFlow>();
    flow->key = NativeFlowKey{std::string(src), std::string(dst), sport, dport, proto, vlan};
    flow->start_time = flow->end_time = p.timestamp;
    NativeFlow* raw = flow.get();
    flows.emplace(FlowTableKey{view.to_key(), view.hash}, std::move(flow));
    return raw;
}

void NativeFlowManager::clear() {
    completed_flows.clear();
    flows.clear();
}

std::vector<NativeFlow*> NativeFlowManager::get_all_flows() const {
    std::vector<NativeFlow*> out;
    out.reserve(total_flow_count());
    for (const auto& f : completed_flows) out.push_back(f.get());
    for (const auto& [key, f] : flows) out.push_back(f.get());
    return out;
}
