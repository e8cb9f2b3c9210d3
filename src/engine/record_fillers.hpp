// Record fillers: copy a layer that was decoded from its definition into the
// packet's typed record for that layer kind.
//
// Each filler raises its record's presence flag, then makes one pass over the
// layer's fields and converts the ones it knows by key. A filler may take the
// values out of the map (texts are moved, not copied).
#pragma once

#include "engine/protocol_engine.hpp"

using SlowFillContext = ProtocolEngine::SlowFillContext;

void fill_ethernet(SlowFillContext& ctx);
void fill_ipv4(SlowFillContext& ctx);
void fill_ipv6(SlowFillContext& ctx);
// Also sets trans_len, app_len and the payload from the layer's extent.
void fill_tcp(SlowFillContext& ctx);
// Also sets app_len from the layer's extent.
void fill_udp(SlowFillContext& ctx);
void fill_dns(SlowFillContext& ctx);
void fill_arp(SlowFillContext& ctx);
void fill_icmp(SlowFillContext& ctx);
void fill_icmpv6(SlowFillContext& ctx);
void fill_vlan(SlowFillContext& ctx);
void fill_linux_sll(SlowFillContext& ctx);
void fill_linux_sll2(SlowFillContext& ctx);
void fill_gre(SlowFillContext& ctx);
void fill_vxlan(SlowFillContext& ctx);
void fill_mpls(SlowFillContext& ctx);
void fill_quic(SlowFillContext& ctx);

// Fills the engine's filler table: the sixteen fillers above and the TLS
// fillers, in the fixed registration order.
void register_record_fillers(ProtocolEngine& engine);
