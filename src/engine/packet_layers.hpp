// The layer records of a packet with their presence flags, in one fixed
// order: bit i of a layer mask is the i-th layer here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/packet.hpp"

// Each layer record and its flag, as members of the packet.
inline constexpr auto kLayerMembers = std::make_tuple(
    std::pair{&NativeParsedPacket::eth, &NativeParsedPacket::has_eth},
    std::pair{&NativeParsedPacket::ip, &NativeParsedPacket::has_ip},
    std::pair{&NativeParsedPacket::ip6, &NativeParsedPacket::has_ip6},
    std::pair{&NativeParsedPacket::tcp, &NativeParsedPacket::has_tcp},
    std::pair{&NativeParsedPacket::udp, &NativeParsedPacket::has_udp},
    std::pair{&NativeParsedPacket::tls, &NativeParsedPacket::has_tls},
    std::pair{&NativeParsedPacket::dns, &NativeParsedPacket::has_dns},
    std::pair{&NativeParsedPacket::arp, &NativeParsedPacket::has_arp},
    std::pair{&NativeParsedPacket::icmp, &NativeParsedPacket::has_icmp},
    std::pair{&NativeParsedPacket::icmp6, &NativeParsedPacket::has_icmp6},
    std::pair{&NativeParsedPacket::vlan, &NativeParsedPacket::has_vlan},
    std::pair{&NativeParsedPacket::sll, &NativeParsedPacket::has_sll},
    std::pair{&NativeParsedPacket::sll2, &NativeParsedPacket::has_sll2},
    std::pair{&NativeParsedPacket::gre, &NativeParsedPacket::has_gre},
    std::pair{&NativeParsedPacket::vxlan, &NativeParsedPacket::has_vxlan},
    std::pair{&NativeParsedPacket::mpls, &NativeParsedPacket::has_mpls},
    std::pair{&NativeParsedPacket::dhcp, &NativeParsedPacket::has_dhcp},
    std::pair{&NativeParsedPacket::dhcpv6, &NativeParsedPacket::has_dhcpv6},
    std::pair{&NativeParsedPacket::quic, &NativeParsedPacket::has_quic});

constexpr int kLayerCount = static_cast<int>(std::tuple_size_v<decltype(kLayerMembers)>);
constexpr std::uint64_t kAllLayers = (std::uint64_t{1} << kLayerCount) - 1;

// f(layer record, its flag) for every layer of `p`, in the order above.
template <class P, class F>
void for_layers(P& p, F&& f) {
    std::apply([&](const auto&... layer) { (f(p.*layer.first, p.*layer.second), ...); }, kLayerMembers);
}

namespace layer_defaults {

template <class Layer>
constexpr bool build_default() {
    [[maybe_unused]] Layer layer{};
    return true;
}

// Whether the compiler can build the record in a constant expression: GCC
// can; clang cannot build libstdc++'s std::string there.
template <class Layer>
concept Constant = requires { typename std::bool_constant<build_default<Layer>()>; };

template <class Layer>
struct Holder {
    static inline const Layer value{};
};
template <Constant Layer>
struct Holder<Layer> {
    static constexpr Layer value{};
};

}  // namespace layer_defaults

// A default layer record. Where it can be built at compile time it is a
// constant, so that tests against the defaults and resets to them work with
// immediates; elsewhere it is one shared instance per layer type.
template <class Layer>
inline constexpr const Layer& kDefaultLayer = layer_defaults::Holder<Layer>::value;

// The bit of a layer record type (every layer has a type of its own); -1
// for any other type.
template <class Layer>
constexpr int layer_bit() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        int bit = -1;
        ((std::is_same_v<std::remove_cvref_t<Layer>,
                         std::remove_cvref_t<decltype(NativeParsedPacket{}.*std::get<I>(kLayerMembers).first)>>
              ? (bit = static_cast<int>(I))
              : 0),
         ...);
        return bit;
    }(std::make_index_sequence<kLayerCount>{});
}
