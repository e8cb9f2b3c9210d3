// One flow condensed into merged TLS, DNS and QUIC records, its IP version
// and its protocol labels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/packet.hpp"

struct AggregatedFlowInfo {
    bool has_tls = false;
    NativeTLSInfo tls;
    bool has_dns = false;
    NativeDNSInfo dns;
    bool has_quic = false;
    NativeQUICInfo quic;
    std::vector<std::string> ext_protocol;  // labels, each at most once
    std::int32_t ip_version = 0;            // 4 or 6 from the first packet, else 0
    bool tls_reassembled = false;           // the TCP stream walk left has_tls set
};
