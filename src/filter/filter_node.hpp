// Nodes of a compiled filter. Each answers whether a packet passes, judged
// either from its dict form or from the summary of its raw bytes, and
// whether the raw summary is enough to decide at all.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filter/address_bytes.hpp"
#include "filter/raw_summary.hpp"

namespace pybind11 {
class dict;
}

class FilterNode {
public:
    virtual ~FilterNode() = default;
    virtual bool matches(const pybind11::dict& parsed) const = 0;
    virtual bool matches_raw(const RawPacketSummary& summary) const = 0;
    virtual bool can_match_raw() const = 0;

    // Set by "not"; every answer is the node's finding exclusive-or this.
    bool negate = false;
};

class ProtocolFilterNode final : public FilterNode {
public:
    bool matches(const pybind11::dict& parsed) const override;
    bool matches_raw(const RawPacketSummary& summary) const override;
    bool can_match_raw() const override { return true; }

    std::set<std::int32_t> protocols;
    bool is_ipv4 = false;
    bool is_ipv6 = false;
    bool is_arp = false;
};

class IPFilterNode final : public FilterNode {
public:
    // Fills the byte forms from the three sets.
    void convert_addresses();

    bool matches(const pybind11::dict& parsed) const override;
    bool matches_raw(const RawPacketSummary& summary) const override;
    bool can_match_raw() const override { return true; }

    std::set<std::string> src, dst, host;
    std::vector<IpAddressBytes> src_bytes, dst_bytes, host_bytes;
};

class PortFilterNode final : public FilterNode {
public:
    bool matches(const pybind11::dict& parsed) const override;
    bool matches_raw(const RawPacketSummary& summary) const override;
    bool can_match_raw() const override { return true; }

    std::set<std::int32_t> src_ports, dst_ports, any_ports;
};

class AppProtocolFilterNode final : public FilterNode {
public:
    // Notes which of the names raw bytes can decide; call after filling `names`.
    void index_names();

    bool matches(const pybind11::dict& parsed) const override;
    bool matches_raw(const RawPacketSummary& summary) const override;
    bool can_match_raw() const override;

    std::set<std::string> names;

private:
    // Raw-decidable names as bits, so that raw matching compares no texts.
    unsigned raw_names_ = 0;
    bool only_raw_names_ = true;
};

class CompoundFilterNode final : public FilterNode {
public:
    ~CompoundFilterNode() override;

    bool matches(const pybind11::dict& parsed) const override;
    bool matches_raw(const RawPacketSummary& summary) const override;
    bool can_match_raw() const override;

    std::vector<std::unique_ptr<FilterNode>> children;
    bool is_and = false;
};

// The integer under `field` of the layer dict under `layer`, or -1 when the
// layer or field is missing, the layer is not a dict, or the value does not
// convert. Only an error raised while looking up `layer` propagates.
std::int64_t dict_layer_int(const pybind11::dict& parsed, const char* layer, const char* field);
// The same value as text (str as UTF-8, bytes and bytearray as they are), or "".
std::string dict_layer_str(const pybind11::dict& parsed, const char* layer, const char* field);
