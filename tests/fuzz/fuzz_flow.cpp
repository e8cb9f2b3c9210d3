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
#define REF(T, m) +[](P& p) -> T& { return p.m; }
constexpr std::int64_t& (*const kIntegers[])(P&) = {
    REF(std::int64_t, link_layer_type), REF(std::int64_t, ip_len), REF(std::int64_t, trans_len),
    REF(std::int64_t, app_len), REF(std::int64_t, packet_index), REF(std::int64_t, flow_index),
    REF(std::int64_t, tls_bytes_consumed), REF(std::int64_t, eth.type), REF(std::int64_t, ip.version),
    REF(std::int64_t, ip.proto), REF(std::int64_t, ip.ttl), REF(std::int64_t, ip.len), REF(std::int64_t, ip.id),
    REF(std::int64_t, ip.flags), REF(std::int64_t, ip.offset), REF(std::int64_t, ip6.version),
    REF(std::int64_t, ip6.next_header), REF(std::int64_t, ip6.hop_limit), REF(std::int64_t, ip6.flow_label),
    REF(std::int64_t, ip6.len), REF(std::int64_t, tcp.sport), REF(std::int64_t, tcp.dport),
    REF(std::int64_t, tcp.seq), REF(std::int64_t, tcp.ack_num), REF(std::int64_t, tcp.flags),
    REF(std::int64_t, tcp.win), REF(std::int64_t, tcp.urgent), REF(std::int64_t, udp.sport),
    REF(std::int64_t, udp.dport), REF(std::int64_t, udp.len), REF(std::int64_t, tls.content_type),
    REF(std::int64_t, tls.handshake_type), REF(std::int64_t, tls.cipher_suite), REF(std::int64_t, tls.record_length),
    REF(std::int64_t, dns.response_code), REF(std::int64_t, dns.question_count), REF(std::int64_t, dns.answer_count),
    REF(std::int64_t, dns.authority_count), REF(std::int64_t, dns.additional_count), REF(std::int64_t, dns.flags),
    REF(std::int64_t, arp.hw_type), REF(std::int64_t, arp.proto_type), REF(std::int64_t, arp.opcode),
    REF(std::int64_t, icmp.type), REF(std::int64_t, icmp.code), REF(std::int64_t, icmp.checksum),
    REF(std::int64_t, icmp6.type), REF(std::int64_t, icmp6.code), REF(std::int64_t, icmp6.checksum),
    REF(std::int64_t, vlan.vlan_id), REF(std::int64_t, vlan.priority), REF(std::int64_t, vlan.dei),
    REF(std::int64_t, vlan.ether_type), REF(std::int64_t, sll.packet_type), REF(std::int64_t, sll.arphrd_type),
    REF(std::int64_t, sll.protocol), REF(std::int64_t, sll2.protocol_type), REF(std::int64_t, sll2.interface_index),
    REF(std::int64_t, sll2.arphrd_type), REF(std::int64_t, sll2.packet_type), REF(std::int64_t, gre.flags),
    REF(std::int64_t, gre.protocol_type), REF(std::int64_t, gre.checksum), REF(std::int64_t, gre.key),
    REF(std::int64_t, gre.sequence), REF(std::int64_t, vxlan.flags), REF(std::int64_t, vxlan.vni),
    REF(std::int64_t, mpls.label), REF(std::int64_t, mpls.tc), REF(std::int64_t, mpls.ttl),
    REF(std::int64_t, mpls.stack_depth), REF(std::int64_t, dhcp.op), REF(std::int64_t, dhcp.htype),
    REF(std::int64_t, dhcp.xid), REF(std::int64_t, dhcpv6.msg_type), REF(std::int64_t, dhcpv6.transaction_id),
    REF(std::int64_t, quic.packet_type), REF(std::int64_t, quic.version), REF(std::int64_t, quic.dcid_len),
    REF(std::int64_t, quic.scid_len), REF(std::int64_t, quic.token_len),
};
// The address texts first: the stored form packs their canonical spellings.
constexpr std::string& (*const kTexts[])(P&) = {
    REF(std::string, ip.src), REF(std::string, ip.dst), REF(std::string, ip6.src), REF(std::string, ip6.dst),
    REF(std::string, eth.src), REF(std::string, eth.dst), REF(std::string, arp.sender_mac),
    REF(std::string, arp.sender_ip), REF(std::string, arp.target_mac), REF(std::string, arp.target_ip),
    REF(std::string, dhcp.ciaddr), REF(std::string, dhcp.yiaddr), REF(std::string, dhcp.siaddr),
    REF(std::string, dhcp.giaddr), REF(std::string, dhcp.chaddr), REF(std::string, sll.addr),
    REF(std::string, sll2.addr), REF(std::string, raw_data), REF(std::string, payload), REF(std::string, ip.options),
    REF(std::string, ip6.ext_headers), REF(std::string, tcp.options), REF(std::string, tls.version),
    REF(std::string, tls.sni), REF(std::string, icmp.rest_data), REF(std::string, icmp6.rest_data),
    REF(std::string, quic.dcid), REF(std::string, quic.scid), REF(std::string, quic.token),
    REF(std::string, quic.sni), REF(std::string, quic.version_str), REF(std::string, quic.packet_type_str),
};
constexpr std::vector<std::string>& (*const kTextLists[])(P&) = {
    REF(std::vector<std::string>, dns.queries), REF(std::vector<std::string>, tls.alpn),
    REF(std::vector<std::string>, tls.certificates), REF(std::vector<std::string>, quic.alpn),
};
constexpr std::vector<std::int64_t>& (*const kIntegerLists[])(P&) = {
    REF(std::vector<std::int64_t>, tls.cipher_suites), REF(std::vector<std::int64_t>, tls.signature_algorithms),
    REF(std::vector<std::int64_t>, tls.supported_groups), REF(std::vector<std::int64_t>, tls.handshake_types),
    REF(std::vector<std::int64_t>, quic.cipher_suites),
};
constexpr std::vector<std::uint8_t>& (*const kByteLists[])(P&) = {
    REF(std::vector<std::uint8_t>, dhcp.options_raw), REF(std::vector<std::uint8_t>, dhcpv6.options_raw),
    REF(std::vector<std::uint8_t>, raw_frame),
};
constexpr bool& (*const kFlags[])(P&) = {
    REF(bool, is_client_to_server), REF(bool, quic.is_long_header), REF(bool, quic.spin_bit),
    REF(bool, gre.has_checksum), REF(bool, gre.has_key), REF(bool, gre.has_sequence), REF(bool, mpls.bottom_of_stack),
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
