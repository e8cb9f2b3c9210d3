// The flow path: a sequence of packets decoded with the shipped definitions
// into one reused record, as file processing does, some of them then
// overwritten with long or odd texts, long lists and extreme numbers (as a
// caller other than the decoders may fill a record), tracked into a small
// flow table (so that it fills), then the features and the aggregated
// protocol information of every flow.
//
// Input: one byte of configuration, then packets, each a head byte (the
// link type; its top bit: edits follow the packet's bytes), a time step
// byte, a little-endian 16-bit length and that many bytes. The edits are a
// count byte (1 to 8 edits) and per edit five bytes: the kind of edit, the
// member, a value or shape, and a little-endian 16-bit length.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../native/packet_diff.hpp"
#include "engine/packet_layers.hpp"
#include "engine/protocol_engine.hpp"
#include "engine/yaml_loader.hpp"
#include "flow/flow.hpp"
#include "flow/flow_aggregation.hpp"
#include "flow/flow_features.hpp"
#include "flow/flow_manager.hpp"
#include "flow/process_file.hpp"
#include "fuzz_input.hpp"

namespace {

struct Shipped {
    YamlLoader loader;
    std::unique_ptr<ProtocolEngine> engine;
    Shipped() {
        loader.load_directory(ZELVORIN_SOURCE_DIR "/protocols");
        engine = std::make_unique<ProtocolEngine>(loader);
    }
};

constexpr std::uint32_t kLinkTypes[] = {1, 0, 101, 113, 239, 276};

using P = NativeParsedPacket;

// The members an edit can write, by kind. Timestamp and lengths of the
// capture record are left out: tracking sets them from the record.
#define REF(m) +[](P& p) -> auto& { return p.m; }
constexpr std::int64_t& (*const kIntegers[])(P&) = {
    REF(link_layer_type), REF(ip_len), REF(trans_len), REF(app_len), REF(packet_index), REF(flow_index),
    REF(tls_bytes_consumed), REF(eth.type), REF(ip.version), REF(ip.proto), REF(ip.ttl), REF(ip.len), REF(ip.id),
    REF(ip.flags), REF(ip.offset), REF(ip6.version), REF(ip6.next_header), REF(ip6.hop_limit), REF(ip6.flow_label),
    REF(ip6.len), REF(tcp.sport), REF(tcp.dport), REF(tcp.seq), REF(tcp.ack_num), REF(tcp.flags), REF(tcp.win),
    REF(tcp.urgent), REF(udp.sport), REF(udp.dport), REF(udp.len), REF(tls.content_type), REF(tls.handshake_type),
    REF(tls.cipher_suite), REF(tls.record_length), REF(dns.response_code), REF(dns.question_count),
    REF(dns.answer_count), REF(dns.authority_count), REF(dns.additional_count), REF(dns.flags), REF(arp.hw_type),
    REF(arp.proto_type), REF(arp.opcode), REF(icmp.type), REF(icmp.code), REF(icmp.checksum), REF(icmp6.type),
    REF(icmp6.code), REF(icmp6.checksum), REF(vlan.vlan_id), REF(vlan.priority), REF(vlan.dei), REF(vlan.ether_type),
    REF(sll.packet_type), REF(sll.arphrd_type), REF(sll.protocol), REF(sll2.protocol_type), REF(sll2.interface_index),
    REF(sll2.arphrd_type), REF(sll2.packet_type), REF(gre.flags), REF(gre.protocol_type), REF(gre.checksum),
    REF(gre.key), REF(gre.sequence), REF(vxlan.flags), REF(vxlan.vni), REF(mpls.label), REF(mpls.tc), REF(mpls.ttl),
    REF(mpls.stack_depth), REF(dhcp.op), REF(dhcp.htype), REF(dhcp.xid), REF(dhcpv6.msg_type),
    REF(dhcpv6.transaction_id), REF(quic.packet_type), REF(quic.version), REF(quic.dcid_len), REF(quic.scid_len),
    REF(quic.token_len),
};
// The address texts first: the stored form packs their canonical spellings.
constexpr std::string& (*const kTexts[])(P&) = {
    REF(ip.src), REF(ip.dst), REF(ip6.src), REF(ip6.dst), REF(eth.src), REF(eth.dst), REF(arp.sender_mac),
    REF(arp.sender_ip), REF(arp.target_mac), REF(arp.target_ip), REF(dhcp.ciaddr), REF(dhcp.yiaddr), REF(dhcp.siaddr),
    REF(dhcp.giaddr), REF(dhcp.chaddr), REF(sll.addr), REF(sll2.addr), REF(raw_data), REF(payload), REF(ip.options),
    REF(ip6.ext_headers), REF(tcp.options), REF(tls.version), REF(tls.sni), REF(icmp.rest_data), REF(icmp6.rest_data),
    REF(quic.dcid), REF(quic.scid), REF(quic.token), REF(quic.sni), REF(quic.version_str), REF(quic.packet_type_str),
};
constexpr std::vector<std::string>& (*const kTextLists[])(P&) = {
    REF(dns.queries), REF(tls.alpn), REF(tls.certificates), REF(quic.alpn),
};
constexpr std::vector<std::int64_t>& (*const kIntegerLists[])(P&) = {
    REF(tls.cipher_suites), REF(tls.signature_algorithms), REF(tls.supported_groups), REF(tls.handshake_types),
    REF(quic.cipher_suites),
};
constexpr std::vector<std::uint8_t>& (*const kByteLists[])(P&) = {
    REF(dhcp.options_raw), REF(dhcpv6.options_raw), REF(raw_frame),
};
constexpr bool& (*const kFlags[])(P&) = {
    REF(is_client_to_server), REF(quic.is_long_header), REF(quic.spin_bit), REF(gre.has_checksum), REF(gre.has_key),
    REF(gre.has_sequence), REF(mpls.bottom_of_stack),
};
#undef REF

template <class T, std::size_t N>
const T& pick(const T (&table)[N], std::uint8_t i) {
    return table[i % N];
}

// The ends of the 64-bit range and the values next to them.
std::int64_t extreme(std::uint8_t v, std::uint16_t n) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    switch (v % 8) {
        case 0: return hi;
        case 1: return lo;
        case 2: return -1;
        case 3: return hi - n;
        case 4: return lo + n;
        case 5: return static_cast<std::int64_t>(std::uint64_t{1} << (n % 64));
        case 6: return std::int64_t{0xffffffff} + (n % 3) - 1;
        default: return -static_cast<std::int64_t>(n);
    }
}

// A text of (up to) n bytes shaped like, or just unlike, what the decoders
// write: runs of address pieces cut anywhere, bytes of any value, the
// input's own bytes, or a short spelling near a canonical address.
std::string text(std::uint8_t shape, std::size_t n, FuzzInput& in) {
    static constexpr const char* kSpellings[] = {
        "192.168.1.1",       "0.0.0.0",           "255.255.255.255",  "01.2.3.4",      "1.2.3",
        "1.2.3.4.",          "256.1.1.1",         "aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF", "a:b:c:d:e:f",
        "aa:bb:cc:dd:ee",    "aa-bb-cc-dd-ee-ff", "2001:db8::1",      "::",            "::1",
        "::ffff:1.2.3.4",    "0:0:0:0:0:0:0:0",   "2001:DB8::1",      "fe80::1%eth0",  "1:2:3:4:5:6:7:8",
        "1::2::3",           "",                  "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
    };
    static constexpr const char* kRuns[] = {"0123456789", "255.", "ff:", "ffff:", "AB:", "0:"};
    if (shape % 8 == 7) return kSpellings[n % (sizeof kSpellings / sizeof kSpellings[0])];
    if (shape % 8 == 6) return in.bytes(n);
    std::string out;
    out.reserve(n);
    if (shape % 8 == 5) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i * 37 + shape));
        return out;
    }
    const std::string run = kRuns[shape % 8];
    while (out.size() < n) out += run;
    out.resize(n);
    return out;
}

// One edit; `kind` picks the table, `member` its entry. The last two kinds
// write every integer, or every text, at once: a long text followed by the
// widest numbers is where a writer that sizes its room member by member
// runs short.
void edit(P& p, FuzzInput& in) {
    const std::uint8_t kind = in.byte();
    const std::uint8_t member = in.byte();
    const std::uint8_t value = in.byte();
    const std::uint16_t len = in.u16();
    const std::size_t n = len % 321;
    switch (kind % 10) {
        case 0: pick(kIntegers, member)(p) = extreme(value, len); break;
        case 1: pick(kTexts, member)(p) = text(value, n, in); break;
        case 2: {
            // Many short texts, or a few long ones.
            auto& list = pick(kTextLists, member)(p);
            const std::size_t count = value & 0x80 ? n : 1 + (value & 7);
            const std::size_t each = value & 0x80 ? (value & 15) : n;
            for (std::size_t i = 0; i < count; ++i) list.push_back(text(value >> 3, each, in));
            break;
        }
        case 3: {
            auto& list = pick(kIntegerLists, member)(p);
            for (std::size_t i = 0; i < n; ++i)
                list.push_back(extreme(static_cast<std::uint8_t>(value + i), static_cast<std::uint16_t>(i)));
            break;
        }
        case 4: {
            const std::string t = text(value, n, in);
            pick(kByteLists, member)(p).assign(t.begin(), t.end());
            break;
        }
        case 5: pick(kFlags, member)(p) = value & 1; break;
        case 6:
            for (int i = 0; i <= value % 4; ++i)
                p.quic.crypto_fragments.push_back(
                    {static_cast<std::uint64_t>(extreme(member, static_cast<std::uint16_t>(len + i))),
                     text(value, n, in)});
            break;
        case 7: {
            // A layer of a definition without a filler, with a value of every kind.
            FieldMap& fields = p.extra_layers[text(member, n % 80, in)];
            const std::string t = text(value, n, in);
            fields[text(value, value % 40, in)] = t;
            fields["i"] = extreme(value, len);
            fields["u"] = std::numeric_limits<std::uint64_t>::max() - len;
            fields["d"] = value & 1 ? std::numeric_limits<double>::infinity() : -1e308;
            fields["b"] = std::vector<std::uint8_t>(t.begin(), t.end());
            fields["il"] = std::vector<std::int64_t>(value % 8, extreme(value, len));
            fields["tl"] = std::vector<std::string>(value % 8, t);
            break;
        }
        case 8: {
            std::uint8_t v = value;
            for (auto* ref : kIntegers) ref(p) = extreme(member & 1 ? v++ : v, len);
            break;
        }
        case 9: {
            std::size_t i = 0;
            for (auto* ref : kTexts) ref(p) = text(value, member & 1 ? n + i++ : n, in);
            break;
        }
    }
}

void run(const Shipped& shipped, const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t cfg = in.byte();
    NativeFlowManagerConfig flow_config;
    flow_config.max_flows = 1 + (cfg & 7);
    flow_config.udp_timeout = (cfg & 8) ? 0.5 : 0.0;
    NativeFlowManager manager(flow_config);
    ProcessConfig config;
    config.filter_ack = cfg & 16;
    config.filter_rst = cfg & 32;
    config.filter_retrans = !(cfg & 64);
    config.app_layer_mode = (cfg & 128) ? 1 : 0;

    ProcessStats stats;
    double time = 1.0;
    P packet;  // every packet is decoded into this one, as in file processing
    std::uint64_t dirty = kAllLayers;
    std::unordered_map<const NativeFlow*, std::size_t> stored_in;  // packets per flow so far
    while (in.size() > 0 && stats.packets_processed < 256) {
        const std::uint8_t head = in.byte();
        const std::uint32_t link_type = kLinkTypes[(head & 0x7f) % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
        time += in.byte() * 0.01;
        const std::size_t len = in.u16();
        const std::string bytes = in.bytes(len);
        const auto frame = exact_copy(bytes);
        RawPacket record;
        record.timestamp = time;
        record.data = frame.get();
        record.caplen = static_cast<std::uint32_t>(bytes.size());
        record.wirelen = record.caplen;
        record.link_type = link_type;
        ++stats.packets_processed;
        const auto lt = static_cast<std::int32_t>(link_type);
        shipped.engine->parse_packet_struct_into(packet, frame.get(), bytes.size(), lt, config.save_raw_bytes,
                                                 config.app_layer_mode, dirty);
        // Resetting only the layers tracking reported (edits included)
        // leaves nothing of the packet before.
        FUZZ_CHECK(differences(packet, shipped.engine->parse_packet_struct(frame.get(), bytes.size(), lt,
                                                                           config.save_raw_bytes,
                                                                           config.app_layer_mode))
                       .empty());
        if (head & 0x80)
            for (int edits = 1 + in.byte() % 8; edits > 0; --edits) edit(packet, in);
        dirty = track_packet(packet, record, config, manager, stats);

        // The packet a flow stored decodes to the record as tracking left it.
        for (const NativeFlow* flow : manager.get_all_flows()) {
            std::size_t& known = stored_in[flow];
            const std::size_t now = flow->packets.size();
            if (now == known + 1) {
                P expected = packet;
                expected.is_client_to_server = flow->direction_of(packet) == 1;
                expected.packet_index = static_cast<std::int64_t>(known);
                P scratch;
                FUZZ_CHECK(differences(flow->packets.get(known, scratch), expected).empty());
            }
            known = now;
        }
    }

    std::int64_t stored = 0;
    for (const NativeFlow* flow : manager.get_all_flows()) {
        stored += flow->metrics.packet_count;
        const NativeFlowFeatures f = flow->compute_features();
        FUZZ_CHECK(f.packet_count == flow->metrics.packet_count && f.duration >= 0.0);
        aggregate_flow_info(*flow, *shipped.engine);
    }
    FUZZ_CHECK(static_cast<std::int64_t>(manager.flow_count()) <= flow_config.max_flows);
    FUZZ_CHECK(stored + stats.packets_filtered + stats.untracked_table_full <= stats.packets_processed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Shipped shipped;
    // A thread per input: what the flow code keeps per thread (the buffer
    // the stored forms are written into) starts afresh with every input, as
    // in a fresh process, so a finding replays as it was found.
    std::thread([&] { run(shipped, data, size); }).join();
    return 0;
}
