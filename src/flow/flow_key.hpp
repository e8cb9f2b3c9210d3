// Flow identity: the endpoint pair, IP protocol and VLAN of a conversation,
// its canonical (direction-independent) order and its 64-bit hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/text_compare.hpp"

struct NativeFlowKey {
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint8_t protocol = 0;
    std::uint16_t vlan_id = 0;

    // +1 when (ip, port) is this key's source endpoint, else -1.
    int direction(std::string_view ip, std::uint16_t port) const {
        return (port == src_port && same_text(ip, src_ip)) ? 1 : -1;
    }

    bool operator==(const NativeFlowKey&) const = default;
};

// 64-bit FNV-1a over a canonical key: both address texts, each port low
// byte first, the protocol byte, the VLAN identifier low byte first.
std::uint64_t flow_key_hash(std::string_view first_ip, std::string_view second_ip,
                            std::uint16_t first_port, std::uint16_t second_port,
                            std::uint8_t protocol, std::uint16_t vlan_id);

// A key over borrowed address texts, as built from a packet before the
// table has a copy of them. Its endpoints are always in canonical order.
// Two hashes: a quick one, computed at construction, that picks the table's
// memo entry, and the table's own (FNV-1a, byte after byte), computed the
// first time it is asked for: a lookup the memo answers never needs it.
struct FlowKeyView {
    std::string_view first_ip;
    std::string_view second_ip;
    std::uint16_t first_port = 0;
    std::uint16_t second_port = 0;
    std::uint8_t protocol = 0;
    std::uint16_t vlan_id = 0;
    std::uint64_t quick = 0;

    std::uint64_t hash() const {
        if (!hashed_) {
            hash_ = flow_key_hash(first_ip, second_ip, first_port, second_port, protocol, vlan_id);
            hashed_ = true;
        }
        return hash_;
    }

    // Orders the two endpoints canonically: the smaller (address text by
    // unsigned bytes, then port) first; identical endpoints keep the source
    // first. A packet and its reply give the same view.
    FlowKeyView(std::string_view src_ip, std::uint16_t src_port, std::string_view dst_ip,
                std::uint16_t dst_port, std::uint8_t protocol, std::uint16_t vlan_id);

    NativeFlowKey to_key() const {
        return {std::string(first_ip), std::string(second_ip), first_port, second_port, protocol,
                vlan_id};
    }

private:
    mutable std::uint64_t hash_ = 0;
    mutable bool hashed_ = false;
};

// Hash of a key already in canonical order.
struct NativeFlowKeyHash {
    std::size_t operator()(const NativeFlowKey& k) const {
        return flow_key_hash(k.src_ip, k.dst_ip, k.src_port, k.dst_port, k.protocol, k.vlan_id);
    }
};

// The canonical form of a key (of either orientation).
NativeFlowKey canonical_key(const NativeFlowKey& k);
