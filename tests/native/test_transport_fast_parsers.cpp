// Transport- and application-layer fast parsers: one table per family.
#include <gtest/gtest.h>

#include "fast_parser_table.hpp"

namespace {

// A TCP header from 49152 to `dport` with the given data offset byte and
// flags; seq 0x01020304, ack 0xa0b0c0d0, window 0xfaf0, urgent 0x0102.
Bytes tcp(std::uint16_t dport, std::uint8_t offset_byte, std::uint8_t flags) {
    // Builds the 20 fixed bytes: source port 0xc000 (49152), the destination port high byte first,
    // seq and ack, the offset byte and flags, then window 0xfaf0, checksum ffff and urgent 0x0102.
    // The high nibble of the offset byte counts 32-bit words, so 0x50 means a 20-byte header and
    // 0x80 means 32.
    return cat({hex("c000"), Bytes{static_cast<std::uint8_t>(dport >> 8),
                                   static_cast<std::uint8_t>(dport)},
                hex("01020304 a0b0c0d0"), Bytes{offset_byte, flags}, hex("faf0 ffff 0102")});
}

// Eight bytes, each field high byte first, checksum zero; length is written as given, so a row can
// make it disagree with the bytes that actually follow.
Bytes udp(std::uint16_t sport, std::uint16_t dport, std::uint16_t length) {
    return {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
            static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0};
}

// "www.example.com" in DNS wire form, with its zero byte.
Bytes dns_name(const std::string& dotted) {
    Bytes out;
    std::size_t start = 0;
    // An empty string skips the loop and yields only the zero byte; a trailing dot adds no empty
    // label because start then equals the size.
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        // The length is cut to one byte, so a label longer than 255 characters would wrap.
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// QTYPE 1 and QCLASS 1, appended after every question name in the DNS rows.
const Bytes kTypeClass = hex("0001 0001");

// A DNS header: id 0xbeef, the flags given, then the four counts.
Bytes dns_header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an = 0) {
    // The counts are questions, answers, then authority fixed at 1 and additional fixed at 2,
    // which the "query" row checks.
    return {0xbe, 0xef, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags),
            static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd),
            static_cast<std::uint8_t>(an >> 8), static_cast<std::uint8_t>(an), 0, 1, 0, 2};
}

using Names = std::vector<std::string>;

// The match is exact and in order, so an empty list asserts that no name was stored even when the
// question count is nonzero.
std::function<void(const NativeParsedPacket&)> queries_are(Names expected) {
    return [expected](const NativeParsedPacket& p) {
        EXPECT_TRUE(p.has_dns);
        EXPECT_EQ(p.dns.queries, expected);
    };
}

}  // namespace

TEST(TransportFastParsers, TcpTable) {
    // The TLS rows accept record types 0x14, 0x16 and 0x17 with major version 3 on any port, and
    // reject minor version 5, type 0x18, a record of only four bytes, and a limit of 24 that
    // leaves just four bytes after the header.
    const Bytes tls_hello = hex("16 03 01 0200 01");
    // Each row gives a name, the parser, the input, a byte count (here the TCP header length), the
    // expected application tag ("" for none), an optional check and an optional limit.
    run_table({
        {"header fields", fast_parse_tcp, tcp(443, 0x50, 0x12), 20, "",
         [](auto& p) {
             EXPECT_TRUE(p.has_tcp);
             EXPECT_EQ(p.tcp.sport, 49152);
             EXPECT_EQ(p.tcp.dport, 443);
             EXPECT_EQ(p.tcp.seq, 0x01020304);
             // 0xa0b0c0d0 does not fit in a signed 32-bit int, hence the long long literal.
             EXPECT_EQ(p.tcp.ack_num, 0xa0b0c0d0ll);
             EXPECT_EQ(p.tcp.flags, 0x12);
             EXPECT_EQ(p.tcp.win, 0xfaf0);
             EXPECT_EQ(p.tcp.urgent, 0x0102);
             // Offset 5 leaves no room for options, so options stay empty and the four data bytes
             // count as zero.
             EXPECT_EQ(p.tcp.options, "");
             EXPECT_EQ(p.trans_len, 20);
             EXPECT_EQ(p.app_len, 0);
             // With no data bytes the payload is left reading "earlier" rather than being cleared.
             EXPECT_EQ(p.payload, "earlier");
         }},
        {"data offset 8 with 40 bytes", fast_parse_tcp,
         cat({tcp(80, 0x80, 0x18), repeat(0x01, 12), hex("4745 5420 2f20 4854")}), 32, "",
         [](auto& p) {
             // Offset 8 makes the header 32 bytes, so the 12 bytes past the fixed 20 are options
             // and the remaining 8 are data.
             EXPECT_EQ(p.tcp.options, std::string(12, '\x01'));
             EXPECT_EQ(p.trans_len, 40);
             EXPECT_EQ(p.app_len, 8);
             // The eight data bytes 47 45 54 20 2f 20 48 54 spell "GET / HT".
             EXPECT_EQ(p.payload, "GET / HT");
         }},
        {"data offset past the bytes", fast_parse_tcp, cat({tcp(80, 0xf0, 0), repeat(2, 4)}), 24,
         "",
         [](auto& p) {
             // Offset 15 would mean 60 bytes but only 24 exist, so options take the 4 available
             // bytes and the row's count is 24, not 60.
             EXPECT_EQ(p.tcp.options, std::string(4, '\x02'));
             EXPECT_EQ(p.app_len, 0);
             EXPECT_EQ(p.trans_len, 24);
         }},
        {"data offset below 5", fast_parse_tcp, cat({tcp(80, 0x20, 0), hex("aabb")}), 20, "",
         [](auto& p) {
             // Offset 2 claims 8 bytes, under the fixed 20; the row still expects a count of 20
             // and treats the two trailing bytes as data.
             EXPECT_EQ(p.app_len, 2);
             EXPECT_EQ(p.payload, "\xaa\xbb");
         }},
        {"the limit bounds the payload", fast_parse_tcp, cat({tcp(80, 0x50, 0x18), repeat(7, 10)}),
         20, "",
         [](auto& p) {
             // Thirty bytes are present but the limit is 24, so trans_len is 24 and app_len is 24
             // - 20 = 4.
             EXPECT_EQ(p.app_len, 4);
             EXPECT_EQ(p.trans_len, 24);
             EXPECT_EQ(p.payload, std::string(4, '\x07'));
         },
         24},
        {"a limit below the header", fast_parse_tcp, cat({tcp(80, 0x60, 0), repeat(1, 4)}), 24, "",
         [](auto& p) {
             // Offset 6 makes a 24-byte header; a limit of 22 is below it, and the row expects no
             // data while trans_len stays 24.
             EXPECT_EQ(p.app_len, 0);
             EXPECT_EQ(p.trans_len, 24);
         },
         22},
        {"tls handshake", fast_parse_tcp, cat({tcp(443, 0x50, 0x18), tls_hello}), 20, "tls_stream"},
        {"tls on any port", fast_parse_tcp, cat({tcp(25, 0x50, 0x18), hex("17 03 03 0010 00")}), 20,
         "tls_stream"},
        {"tls content type 20", fast_parse_tcp, cat({tcp(25, 0x50, 0x18), hex("14 03 00 0001 01")}),
         20, "tls_stream"},
        {"not tls: version 3.5", fast_parse_tcp, cat({tcp(443, 0x50, 0x18), hex("16 03 05 0200 01")}),
         20, ""},
        {"not tls: content type 24", fast_parse_tcp,
         cat({tcp(443, 0x50, 0x18), hex("18 03 01 0200 01")}), 20, ""},
        {"not tls: four bytes", fast_parse_tcp, cat({tcp(443, 0x50, 0x18), hex("16 03 01 02")}), 20,
         ""},
        {"not tls: beyond the limit", fast_parse_tcp, cat({tcp(443, 0x50, 0x18), tls_hello}), 20, "",
         nullptr, 24},
    });
}

TEST(TransportFastParsers, UdpTable) {
    // Both start with a byte whose high bit is set; the rows reject first byte 0x43 (high bit
    // clear), version ff00001d, a datagram of only four bytes after the header, and a limit of 12
    // that leaves four.
    const Bytes quic_v1 = hex("c3 00000001 08");
    const Bytes quic_v2 = hex("d3 6b3343cf 08");
    // The port rows map 53 to dns, 67 or 68 to dhcp and 546 or 547 to dhcpv6 on either side, but
    // 4789 to vxlan only as destination; with 53 to 67 the destination's dhcp wins, and a known
    // port outranks the QUIC check.
    run_table({
        {"header fields", fast_parse_udp, cat({udp(40000, 53, 12), repeat(0, 4)}), 8, "dns",
         [](auto& p) {
             EXPECT_TRUE(p.has_udp);
             EXPECT_EQ(p.udp.sport, 40000);
             EXPECT_EQ(p.udp.dport, 53);
             // Length 12 gives trans_len 12 and app_len 12 - 8 = 4.
             EXPECT_EQ(p.udp.len, 12);
             EXPECT_EQ(p.trans_len, 12);
             EXPECT_EQ(p.app_len, 4);
             EXPECT_EQ(p.payload, "earlier");  // UDP payloads are not copied
         }},
        {"length field not clamped", fast_parse_udp, cat({udp(1, 2, 100), repeat(0, 22)}), 8, "",
         [](auto& p) {
             // trans_len takes 100 straight from the length field while app_len counts the 22
             // bytes actually present.
             EXPECT_EQ(p.trans_len, 100);
             EXPECT_EQ(p.app_len, 22);
         }},
        {"dns by source port", fast_parse_udp, udp(53, 40000, 8), 8, "dns"},
        {"dhcp server", fast_parse_udp, udp(68, 67, 8), 8, "dhcp"},
        {"dhcp client", fast_parse_udp, udp(67, 68, 8), 8, "dhcp"},
        {"dhcp by source port", fast_parse_udp, udp(67, 40000, 8), 8, "dhcp"},
        {"dhcpv6 server", fast_parse_udp, udp(546, 547, 8), 8, "dhcpv6"},
        {"dhcpv6 by source port", fast_parse_udp, udp(547, 40000, 8), 8, "dhcpv6"},
        {"vxlan by destination", fast_parse_udp, udp(40000, 4789, 8), 8, "vxlan"},
        {"not vxlan by source", fast_parse_udp, udp(4789, 40000, 8), 8, ""},
        {"destination wins", fast_parse_udp, udp(53, 67, 8), 8, "dhcp"},
        {"quic v1 long header", fast_parse_udp, cat({udp(50000, 4433, 14), quic_v1}), 8, "quic"},
        {"quic v2 long header", fast_parse_udp, cat({udp(50000, 443, 14), quic_v2}), 8, "quic"},
        {"quic short header", fast_parse_udp, cat({udp(50000, 443, 14), hex("43 00000001 08")}), 8,
         ""},
        {"unknown quic version", fast_parse_udp, cat({udp(50000, 443, 14), hex("c3 ff00001d 08")}),
         8, ""},
        {"quic needs five bytes", fast_parse_udp, cat({udp(50000, 443, 12), hex("c3 000000")}), 8,
         ""},
        {"ports win over quic", fast_parse_udp, cat({udp(50000, 53, 14), quic_v1}), 8, "dns"},
        {"quic beyond the limit", fast_parse_udp, cat({udp(50000, 443, 14), quic_v1}), 8, "",
         [](auto& p) { EXPECT_EQ(p.app_len, 4); }, 12},
    });
}

TEST(TransportFastParsers, IcmpTable) {
    run_table({
        {"icmp echo", fast_parse_icmp, hex("08 00 f7ff 0001 0002 6162"), 10, "",
         [](auto& p) {
             EXPECT_TRUE(p.has_icmp);
             // Each ICMP parser sets only its own flag, so the v4 and v6 results never both
             // appear.
             EXPECT_FALSE(p.has_icmp6);
             EXPECT_EQ(p.icmp.type, 8);
             EXPECT_EQ(p.icmp.code, 0);
             EXPECT_EQ(p.icmp.checksum, 0xf7ff);
             // rest_data is everything after type, code and checksum, here the six trailing bytes.
             EXPECT_EQ(p.icmp.rest_data, text(hex("0001 0002 6162")));
         }},
        {"icmp of four bytes", fast_parse_icmp, hex("03 03 1234"), 4, "",
         [](auto& p) {
             EXPECT_EQ(p.icmp.code, 3);
             // Exactly four bytes leaves rest_data empty and gives a count of 4.
             EXPECT_EQ(p.icmp.rest_data, "");
         }},
        {"icmpv6 router advertisement", fast_parse_icmpv6, hex("86 00 abcd 40 00 0708"), 8, "",
         [](auto& p) {
             EXPECT_TRUE(p.has_icmp6);
             EXPECT_FALSE(p.has_icmp);
             // Type byte 0x86 is 134.
             EXPECT_EQ(p.icmp6.type, 134);
             EXPECT_EQ(p.icmp6.checksum, 0xabcd);
             EXPECT_EQ(p.icmp6.rest_data, text(hex("40 00 0708")));
         }},
    });
}

TEST(ApplicationFastParsers, DnsTable) {
    const Bytes www = dns_name("www.example.com");
    // Forty questions named "h0" through "h39", each followed by type and class.
    Bytes forty_questions = dns_header(0x0100, 40);
    for (int i = 0; i < 40; ++i)
        forty_questions = cat({forty_questions, dns_name("h" + std::to_string(i)), kTypeClass});
    // Both start from the same header; the loop below gives them a shared run of 62 "a" labels.
    Bytes deep = dns_header(0, 1), deeper = dns_header(0, 1);  // 62 and 63 labels
    for (int i = 0; i < 62; ++i) deep = cat({deep, hex("01 61")});
    // deeper is made from deep before deep gets its terminator, so it has one more label, 63 in
    // all.
    deeper = cat({deep, hex("01 61 00"), kTypeClass});
    deep = cat({deep, hex("00"), kTypeClass});
    std::string sixty_two_a;
    // The expected name: 62 "a" labels joined by dots.
    for (int i = 0; i < 62; ++i) sixty_two_a += i ? ".a" : "a";

    // In the pointer rows, c010 points at offset 16, "example" inside the first name, c00c and
    // c021 point at themselves, and c0ff lies past the message; these, a cut label, a half pointer
    // and label type 0x41 each store no name for that question.
    run_table({
        {"query", fast_parse_dns, cat({dns_header(0x0100, 1), www, kTypeClass}), 33, "",
         [](auto& p) {
             // Flags 0x0100 have the top bit clear, which makes the packet a query, and a low
             // nibble of 0 for the response code.
             EXPECT_EQ(p.dns.flags, 0x0100);
             EXPECT_EQ(p.dns.response_code, 0);
             EXPECT_EQ(p.dns.question_count, 1);
             EXPECT_EQ(p.dns.answer_count, 0);
             // Authority 1 and additional 2 come from the fixed bytes in dns_header, not from the
             // row.
             EXPECT_EQ(p.dns.authority_count, 1);
             EXPECT_EQ(p.dns.additional_count, 2);
             EXPECT_EQ(p.dns.queries, Names{"www.example.com"});
             EXPECT_TRUE(p.dns.is_query());
         }},
        {"response code", fast_parse_dns, cat({dns_header(0x8183, 0, 3)}), 12, "",
         [](auto& p) {
             // 0x8183 has the top bit set (a response) and low nibble 3 as the response code; with
             // no questions, no names are stored.
             EXPECT_EQ(p.dns.response_code, 3);
             EXPECT_EQ(p.dns.answer_count, 3);
             EXPECT_TRUE(p.dns.is_response());
             EXPECT_TRUE(p.dns.queries.empty());
         }},
        // 12 + 4 = offset of "example".
        {"second question points into the first", fast_parse_dns,
         cat({dns_header(0, 2), www, kTypeClass, hex("04 6d61696c c010"), kTypeClass}), 44, "",
         queries_are({"www.example.com", "mail.example.com"})},
        {"pointer loop to itself", fast_parse_dns, cat({dns_header(0, 1), hex("c00c"), kTypeClass}),
         18, "", queries_are({})},
        {"pointer past the message", fast_parse_dns,
         cat({dns_header(0, 1), hex("01 61 c0ff"), kTypeClass}), 20, "", queries_are({})},
        {"pointer cut in half", fast_parse_dns, cat({dns_header(0, 1), hex("01 61 c0")}), 15, "",
         queries_are({})},
        {"label past the end", fast_parse_dns, cat({dns_header(0, 1), hex("05 6162")}), 15, "",
         queries_are({})},
        {"extended label type", fast_parse_dns, cat({dns_header(0, 1), hex("41 00"), kTypeClass}),
         18, "", queries_are({})},
        {"type and class cut short", fast_parse_dns, cat({dns_header(0, 1), www, hex("0001 00")}),
         32, "", queries_are({})},
        {"name ends with the layer", fast_parse_dns, cat({dns_header(0, 1), hex("03 616263")}), 16,
         "", queries_are({})},
        {"root name counts but is not stored", fast_parse_dns,
         cat({dns_header(0, 2), hex("00"), kTypeClass, www, kTypeClass}), 38, "",
         queries_are({"www.example.com"})},
        {"a failed second name keeps the first", fast_parse_dns,
         cat({dns_header(0, 2), www, kTypeClass, hex("c021")}), 35, "",
         queries_are({"www.example.com"})},
        {"count above the questions present", fast_parse_dns,
         cat({dns_header(0, 5), www, kTypeClass}), 33, "", queries_are({"www.example.com"})},
        {"at most 32 questions", fast_parse_dns, forty_questions, forty_questions.size(), "",
         [](auto& p) {
             // Only the first 32 names are kept, so the last is "h31", while question_count still
             // reports all 40.
             ASSERT_EQ(p.dns.queries.size(), 32u);
             EXPECT_EQ(p.dns.queries.back(), "h31");
             EXPECT_EQ(p.dns.question_count, 40);
         }},
        {"63 steps", fast_parse_dns, deep, deep.size(), "", queries_are({sixty_two_a})},
        {"64 steps fail", fast_parse_dns, deeper, deeper.size(), "", queries_are({})},
    });
}

TEST(ApplicationFastParsers, DhcpTable) {
    // Fixed BOOTP fields: op 1, htype 1, hlen 6, hops 0, xid, secs 0, flags 8000, four addresses,
    // the six-byte hardware address, 10 padding bytes to fill chaddr's 16, 64 sname bytes, 128
    // file bytes and the magic cookie.
    const Bytes bootp = cat({hex("01 01 06 00 | 3903f326 | 0000 8000 | 00000000 | c0a8010a | "
                                 "c0a80101 | 0a000001 | 000b8201fc42"),
                             repeat(0, 10 + 64 + 128), hex("63825363")});
    // 28 + 16 + 64 + 128 + 4 = 240; this assert catches a miscounted template before any row runs.
    ASSERT_EQ(bootp.size(), 240u);
    run_table({
        {"discover with options", fast_parse_dhcp, cat({bootp, hex("350101 ff")}), 244, "",
         [](auto& p) {
             EXPECT_TRUE(p.has_dhcp);
             EXPECT_EQ(p.dhcp.op, 1);
             EXPECT_EQ(p.dhcp.htype, 1);
             EXPECT_EQ(p.dhcp.xid, 0x3903f326);
             EXPECT_EQ(p.dhcp.ciaddr, "0.0.0.0");
             // yiaddr c0a8010a is written in dotted decimal as 192.168.1.10.
             EXPECT_EQ(p.dhcp.yiaddr, "192.168.1.10");
             EXPECT_EQ(p.dhcp.siaddr, "192.168.1.1");
             EXPECT_EQ(p.dhcp.giaddr, "10.0.0.1");
             // Only the first six bytes of chaddr appear, matching hlen 6.
             EXPECT_EQ(p.dhcp.chaddr, "00:0b:82:01:fc:42");
             // Everything after byte 240 is kept raw: option 53 of length 1 with value 1, then the
             // ff end marker.
             EXPECT_EQ(p.dhcp.options_raw, hex("350101 ff"));
         }},
        {"fixed part only", fast_parse_dhcp, bootp, 240, "",
         [](auto& p) { EXPECT_TRUE(p.dhcp.options_raw.empty()); }},
        {"dhcpv6 solicit", fast_parse_dhcpv6, hex("01 123456 | 0001 0000"), 8, "",
         [](auto& p) {
             EXPECT_TRUE(p.has_dhcpv6);
             EXPECT_EQ(p.dhcpv6.msg_type, 1);
             // After the one-byte message type, the next three bytes form the 24-bit transaction
             // id and the rest are options.
             EXPECT_EQ(p.dhcpv6.transaction_id, 0x123456);
             EXPECT_EQ(p.dhcpv6.options_raw, hex("0001 0000"));
         }},
        {"dhcpv6 header only", fast_parse_dhcpv6, hex("07 ffffff"), 4, "",
         [](auto& p) {
             EXPECT_EQ(p.dhcpv6.msg_type, 7);
             // ffffff is the largest 24-bit id, and four bytes leave no options.
             EXPECT_EQ(p.dhcpv6.transaction_id, 0xFFFFFF);
             EXPECT_TRUE(p.dhcpv6.options_raw.empty());
         }},
    });
}
