// The layer records of a packet with their presence flags, in one fixed
// order: bit i of a layer mask is the i-th layer here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/packet.hpp"

template <class P, class F>
void for_layers(P& p, F&& f) {
    f(p.eth, p.has_eth);
    f(p.ip, p.has_ip);
    f(p.ip6, p.has_ip6);
    f(p.tcp, p.has_tcp);
    f(p.udp, p.has_udp);
    f(p.tls, p.has_tls);
    f(p.dns, p.has_dns);
    f(p.arp, p.has_arp);
    f(p.icmp, p.has_icmp);
    f(p.icmp6, p.has_icmp6);
    f(p.vlan, p.has_vlan);
    f(p.sll, p.has_sll);
    f(p.sll2, p.has_sll2);
    f(p.gre, p.has_gre);
    f(p.vxlan, p.has_vxlan);
    f(p.mpls, p.has_mpls);
    f(p.dhcp, p.has_dhcp);
    f(p.dhcpv6, p.has_dhcpv6);
    f(p.quic, p.has_quic);
}

constexpr int kLayerCount = 19;

// A default layer record, known at compile time, so that tests against the
// defaults and resets to them work with constants.
template <class Layer>
constexpr Layer kDefaultLayer{};
constexpr std::uint64_t kAllLayers = (std::uint64_t{1} << kLayerCount) - 1;

// The bit of a layer record type (every layer has a type of its own), in
// the order of for_layers; a native test holds the two together.
template <class Layer>
constexpr int layer_bit() {
    using L = std::remove_cvref_t<Layer>;
    using Order = std::tuple<NativeEthernetInfo, NativeIPInfo, NativeIP6Info, NativeTCPInfo, NativeUDPInfo,
                             NativeTLSInfo, NativeDNSInfo, NativeARPInfo, NativeICMPInfo, NativeICMP6Info,
                             NativeVLANInfo, NativeSLLInfo, NativeSLL2Info, NativeGREInfo, NativeVXLANInfo,
                             NativeMPLSInfo, NativeDHCPInfo, NativeDHCPv6Info, NativeQUICInfo>;
    static_assert(std::tuple_size_v<Order> == kLayerCount);
    return []<std::size_t... I>(std::index_sequence<I...>) {
        int bit = -1;
        ((std::is_same_v<L, std::tuple_element_t<I, Order>> ? (bit = static_cast<int>(I)) : 0), ...);
        return bit;
    }(std::make_index_sequence<kLayerCount>{});
}
