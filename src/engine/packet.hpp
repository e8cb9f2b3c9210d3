// The packet record model: one decoded packet and its per-layer records.
//
// Plain value types: default member initialisers, implicit copies (deep) and
// moves. Integers are signed 64-bit unless noted; "bytes" and text members are
// byte strings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/field_value.hpp"

// One QUIC CRYPTO frame of a decrypted Initial packet.
struct CryptoFragment {
    // Frames can come out of order, so the data belongs at this offset in the stream, not at its
    // position in the list.
    std::uint64_t offset = 0;  // offset in the cryptographic handshake stream
    std::string data;
};

struct NativeEthernetInfo {
    std::string src;  // "aa:bb:cc:dd:ee:ff"
    std::string dst;
    std::int64_t type = 0;  // EtherType
};

struct NativeIPInfo {
    // Defaults to 4 even when no IPv4 layer was decoded, so read it only when has_ip is set.
    std::int64_t version = 4;
    std::string src;
    std::string dst;
    std::int64_t proto = 0;
    std::int64_t ttl = 0;
    std::int64_t len = 0;  // total length field
    std::int64_t id = 0;
    // Example: flags 2 is don't-fragment alone; flags 1 marks a fragment with more to follow.
    std::int64_t flags = 0;   // bit 1 don't fragment, bit 0 more fragments
    // Byte offset is this times 8, e.g. 185 means byte 1480 of the original datagram.
    std::int64_t offset = 0;  // fragment offset in 8-byte units
    std::string options;      // header bytes after the first 20

    // True for every fragment, first included: MF set with offset 0 is the first, MF clear with
    // offset 185 is the last.
    bool is_fragment() const { return (flags & 1) != 0 || offset != 0; }
    // Same test as more_fragments: the last fragment of a datagram reads false here, though
    // is_fragment reads true.
    bool is_fragmented() const { return (flags & 1) != 0; }
    bool more_fragments() const { return (flags & 1) != 0; }
};

struct NativeIP6Info {
    // Defaults to 6 regardless of has_ip6.
    std::int64_t version = 6;
    std::string src;
    std::string dst;
    // The upper-layer protocol once extension headers are skipped, which can differ from the fixed
    // header's own next-header byte.
    std::int64_t next_header = 0;  // after the walked extension headers
    std::int64_t hop_limit = 0;
    std::int64_t flow_label = 0;
    std::int64_t len = 0;  // payload length field
    std::string ext_headers;
};

struct NativeTCPInfo {
    std::int64_t sport = 0;
    std::int64_t dport = 0;
    std::int64_t seq = 0;
    std::int64_t ack_num = 0;
    std::int64_t flags = 0;  // the eight flag bits of header byte 13
    std::int64_t win = 0;
    std::int64_t urgent = 0;
    std::string options;

    bool fin() const { return (flags & 0x01) != 0; }
    bool syn() const { return (flags & 0x02) != 0; }
    bool rst() const { return (flags & 0x04) != 0; }
    bool psh() const { return (flags & 0x08) != 0; }
    bool ack() const { return (flags & 0x10) != 0; }
    bool urg() const { return (flags & 0x20) != 0; }
    bool ece() const { return (flags & 0x40) != 0; }
    bool cwr() const { return (flags & 0x80) != 0; }
    // Only SYN and ACK are tested: 0x02 and 0x06 (SYN with RST) both count, 0x12 does not.
    bool is_handshake() const { return (flags & 0x12) == 0x02; }      // SYN without ACK
    bool is_handshake_ack() const { return (flags & 0x12) == 0x12; }  // SYN and ACK
};

struct NativeUDPInfo {
    std::int64_t sport = 0;
    std::int64_t dport = 0;
    std::int64_t len = 0;
};

struct NativeTLSInfo {
    std::string version;  // "3.3"
    // -1 marks "not seen", which no decoded byte value can equal; the same holds for
    // handshake_type and cipher_suite.
    std::int64_t content_type = -1;
    std::int64_t handshake_type = -1;
    std::string sni;
    std::vector<std::int64_t> cipher_suites;
    std::int64_t cipher_suite = -1;
    std::int64_t record_length = 0;
    std::vector<std::string> alpn;
    std::vector<std::int64_t> signature_algorithms;
    std::vector<std::int64_t> supported_groups;
    // handshake_type holds one value; this list keeps every type in the order it was met, repeats
    // included.
    std::vector<std::int64_t> handshake_types;  // every handshake type met, in order
    std::vector<std::string> certificates;
};

struct NativeDNSInfo {
    std::vector<std::string> queries;
    std::int64_t response_code = 0;
    std::int64_t question_count = 0;
    std::int64_t answer_count = 0;
    std::int64_t authority_count = 0;
    std::int64_t additional_count = 0;
    std::int64_t flags = 0;

    // A record that was never filled has flags 0 and so reads as a query; check has_dns first.
    bool is_query() const { return (flags & 0x8000) == 0; }
    bool is_response() const { return (flags & 0x8000) != 0; }
};

struct NativeARPInfo {
    std::int64_t hw_type = 0;
    std::int64_t proto_type = 0;
    std::int64_t opcode = 0;
    std::string sender_mac;
    std::string sender_ip;
    std::string target_mac;
    std::string target_ip;
};

struct NativeICMPInfo {
    std::int64_t type = 0;
    std::int64_t code = 0;
    std::int64_t checksum = 0;
    // Everything after type, code and checksum.
    std::string rest_data;  // message bytes after the first four
};

struct NativeICMP6Info {
    std::int64_t type = 0;
    std::int64_t code = 0;
    std::int64_t checksum = 0;
    std::string rest_data;
};

struct NativeVLANInfo {
    std::int64_t vlan_id = 0;
    std::int64_t priority = 0;
    std::int64_t dei = 0;
    std::int64_t ether_type = 0;
};

struct NativeSLLInfo {
    std::int64_t packet_type = 0;
    std::int64_t arphrd_type = 0;
    std::string addr;  // "00:1a:ff"
    std::int64_t protocol = 0;
};

struct NativeSLL2Info {
    std::int64_t protocol_type = 0;
    std::int64_t interface_index = 0;
    std::int64_t arphrd_type = 0;
    std::int64_t packet_type = 0;
    std::string addr;
};

struct NativeGREInfo {
    std::int64_t flags = 0;
    std::int64_t protocol_type = 0;
    std::int64_t checksum = 0;
    std::int64_t key = 0;
    std::int64_t sequence = 0;
    bool has_checksum = false;
    bool has_key = false;
    bool has_sequence = false;
};

struct NativeVXLANInfo {
    std::int64_t flags = 0;
    std::int64_t vni = 0;
};

struct NativeMPLSInfo {
    std::int64_t label = 0;
    std::int64_t tc = 0;
    std::int64_t ttl = 0;
    std::int64_t stack_depth = 0;
    bool bottom_of_stack = false;
};

struct NativeDHCPInfo {
    std::int64_t op = 0;
    std::int64_t htype = 0;
    std::int64_t xid = 0;
    std::string ciaddr;
    std::string yiaddr;
    std::string siaddr;
    std::string giaddr;
    std::string chaddr;
    // Starts after the 236-byte fixed header and the 4-byte magic cookie.
    std::vector<std::uint8_t> options_raw;  // everything after the 240-byte fixed part
};

struct NativeDHCPv6Info {
    std::int64_t msg_type = 0;
    std::int64_t transaction_id = 0;
    std::vector<std::uint8_t> options_raw;
};

struct NativeQUICInfo {
    // Defaults to true, so a record that was never filled reads as a long header.
    bool is_long_header = true;
    std::int64_t packet_type = 0;
    std::int64_t version = 0;
    std::string dcid;
    std::string scid;
    std::int64_t dcid_len = 0;
    std::int64_t scid_len = 0;
    std::string token;
    std::int64_t token_len = 0;
    bool spin_bit = false;
    std::string sni;
    std::vector<std::string> alpn;
    std::vector<std::int64_t> cipher_suites;
    std::string version_str;
    std::string packet_type_str;
    std::vector<CryptoFragment> crypto_fragments;  // in the order the frames were met
};

// Every member here and in each layer record is named in packet_reset.cpp's member lists; adding
// or removing one stops that file from compiling until its list matches. A new layer also needs an
// entry in kLayerMembers so that masks and for_layers see it.
struct NativeParsedPacket {
    double timestamp = 0.0;
    std::string raw_data;
    std::int64_t link_layer_type = 0;
    std::int64_t caplen = 0;
    std::int64_t wirelen = 0;
    std::int64_t ip_len = 0;
    std::int64_t trans_len = 0;
    std::int64_t app_len = 0;

    NativeEthernetInfo eth;
    NativeIPInfo ip;
    NativeIP6Info ip6;
    NativeTCPInfo tcp;
    NativeUDPInfo udp;
    NativeTLSInfo tls;
    NativeDNSInfo dns;
    NativeARPInfo arp;
    NativeICMPInfo icmp;
    NativeICMP6Info icmp6;
    NativeVLANInfo vlan;
    NativeSLLInfo sll;
    NativeSLL2Info sll2;
    NativeGREInfo gre;
    NativeVXLANInfo vxlan;
    NativeMPLSInfo mpls;
    NativeDHCPInfo dhcp;
    NativeDHCPv6Info dhcpv6;
    NativeQUICInfo quic;

    // While a flag is false its record holds its defaults; reset_packet resets only the records
    // named in its mask and relies on the others already being default.
    bool has_eth = false;
    bool has_ip = false;
    bool has_ip6 = false;
    bool has_tcp = false;
    bool has_udp = false;
    bool has_tls = false;
    bool has_dns = false;
    bool has_arp = false;
    bool has_icmp = false;
    bool has_icmp6 = false;
    bool has_vlan = false;
    bool has_sll = false;
    bool has_sll2 = false;
    bool has_gre = false;
    bool has_vxlan = false;
    bool has_mpls = false;
    bool has_dhcp = false;
    bool has_dhcpv6 = false;
    bool has_quic = false;

    bool is_client_to_server = true;
    // -1 means no index was assigned; flow_index likewise.
    std::int64_t packet_index = -1;
    std::int64_t flow_index = -1;
    std::string payload;                  // TCP payload
    // A byte vector, unlike raw_data, which is a string.
    std::vector<std::uint8_t> raw_frame;  // captured frame kept for UDP packets
    std::int64_t tls_bytes_consumed = 0;
    // Field maps of layers decoded from definitions that have no filler.
    std::map<std::string, FieldMap> extra_layers;
};
