// The QUIC fast parser on the real QUIC captures of ../shared: the CRYPTO
// fragments of their client Initials reassemble into a whole ClientHello
// (Chromium shuffles them over several frames), and cut packets give none.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <cctype>
#include <sstream>

#include "capture/pcap_reader.hpp"
#include "engine/byte_reader.hpp"
#include "engine/quic_fast_parser.hpp"
#include "shared_data.hpp"

namespace {

struct CaptureRow {
    std::string file, covers, notes;
};

// Reads MANIFEST.tsv and takes its first line as the column names. Each later line is split on
// tabs and mapped to those names by position. A row is kept only when its comma-separated
// protocols list has "quic" as a whole item: "dns,quic" becomes ",dns,quic,", which contains
// ",quic,", while "quicx" does not. A row with missing columns reads them as empty strings through
// map operator[].
std::vector<CaptureRow> quic_captures(const std::filesystem::path& dir) {
    std::ifstream in(dir / "captures" / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    // The stringstream holds its own copy of the header line, so reusing `line` for each
    // tab-separated token is harmless.
    for (std::stringstream ss(line); std::getline(ss, line, '\t');) header.push_back(line);
    std::vector<CaptureRow> rows;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> row;
        std::stringstream ss(line);
        // Stops at whichever runs out first, the header names or the fields; fields past the last
        // column name are dropped.
        for (std::size_t i = 0; i < header.size() && std::getline(ss, line, '\t'); ++i) row[header[i]] = line;
        if (("," + row["protocols"] + ",").find(",quic,") != std::string::npos)
            rows.push_back({row["file"], row["covers"], row["notes"]});
    }
    return rows;
}

// The host name after "SNI " in a manifest description, if any.
std::string named_sni(const std::string& covers) {
    const auto at = covers.find("SNI ");
    if (at == std::string::npos) return {};
    std::string name;
    for (std::size_t i = at + 4; i < covers.size(); ++i) {
        const char c = covers[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') break;
        name.push_back(c);
    }
    return name;
}

// UDP payload of a NULL- or Ethernet-framed IPv4/IPv6 packet, cut to the
// captured bytes; empty when the packet is something else.
std::span<const std::uint8_t> udp_payload(const RawPacket& p) {
    // The reader covers only the captured bytes (caplen), so a payload cut short by the snap
    // length comes back short rather than running on.
    ByteReader r(p.data, p.caplen);
    // Link type 0 has a 4-byte family word and is not checked; the IP version nibble below decides
    // instead.
    if (p.link_type == 0) {
        r.skip(4);  // address family, in the capturing host's order
    } else if (p.link_type == 1) {
        // Skips the two 6-byte MAC addresses to reach the EtherType; only 0x0800 (IPv4) and 0x86dd
        // (IPv6) go on.
        r.skip(12);
        const std::uint16_t type = r.be16();
        if (type != 0x0800 && type != 0x86dd) return {};
    } else {
        return {};
    }
    const std::size_t ip_start = r.pos();
    const std::uint8_t version = r.at(ip_start) >> 4;
    if (version == 4) {
        // IHL counts 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20 header bytes; byte 9
        // is the protocol, and 17 is UDP.
        const std::size_t ihl = (r.at(ip_start) & 15) * 4;
        if (r.at(ip_start + 9) != 17 || !r.skip(ihl)) return {};
    } else if (version == 6) {
        // Byte 6 of the fixed 40-byte IPv6 header is the next header; UDP behind extension headers
        // is not followed and yields empty.
        if (r.at(ip_start + 6) != 17 || !r.skip(40)) return {};
    } else {
        return {};
    }
    // The 8-byte UDP header is skipped; the rest of the captured bytes is the payload, whatever
    // the UDP length field says.
    if (!r.skip(8)) return {};
    return r.bytes(r.remaining());
}

}  // namespace

// Every UDP payload of every QUIC capture goes through the fast parser, and the CRYPTO fragments
// are gathered by offset. A later fragment at an offset already seen replaces the earlier one.
TEST(QuicCaptures, ClientInitialFragmentsHoldTheClientHello) {
    const auto dir = shared_dir();
    if (!dir) GTEST_SKIP() << "../shared is absent";
    const auto rows = quic_captures(*dir);
    // Fewer than three QUIC rows in the manifest fails the test, rather than passing with nothing
    // checked.
    ASSERT_GE(rows.size(), 3u);
    for (const auto& row : rows) {
        NativePcapReader reader((*dir / "captures" / row.file).string());
        reader.open();
        std::map<std::uint64_t, std::string> pieces;
        std::size_t initials = 0;
        while (auto p = reader.next_packet()) {
            const auto payload = udp_payload(*p);
            if (payload.empty()) continue;
            NativeParsedPacket pkt;
            fast_parse_quic(payload.data(), payload.size(), payload.size(), pkt);
            if (pkt.has_quic && pkt.quic.packet_type_str == "Initial") ++initials;
            for (const auto& f : pkt.quic.crypto_fragments) pieces[f.offset] = f.data;
        }
        EXPECT_GT(initials, 0u) << row.file;
        // A capture noted as truncated must still show Initials, but must yield no fragments,
        // because its Initials cannot be decrypted.
        if (row.notes.find("truncated") != std::string::npos) {
            EXPECT_TRUE(pieces.empty()) << row.file;
            continue;
        }
        std::string stream;
        // Joins the pieces in offset order and stops at the first gap; overlaps are overwritten.
        // For example, {0:"abcd", 2:"cdef", 10:"x"} gives "abcdef" and stops at 10, since 10 > 6.
        for (const auto& [offset, data] : pieces) {
            if (offset > stream.size()) break;
            if (offset + data.size() > stream.size()) stream.resize(offset + data.size());
            stream.replace(offset, data.size(), data);
        }
        // A handshake message starts with a type byte and a 24-bit length, so at least 4 bytes are
        // needed before reading them.
        ASSERT_GE(stream.size(), 4u) << row.file;
        EXPECT_EQ(stream[0], '\x01') << row.file;  // ClientHello
        // The length is a big-endian 24-bit value: the bytes 00 01 fc give 508, so the whole
        // message needs 4 + 508 = 512 bytes.
        const std::size_t body = (std::uint8_t(stream[1]) << 16) | (std::uint8_t(stream[2]) << 8) | std::uint8_t(stream[3]);
        EXPECT_GE(stream.size(), 4 + body) << row.file;  // the whole message
        const std::string sni = named_sni(row.covers);
        if (!sni.empty()) {
            // The decrypted ClientHello is plaintext, so the host name from the manifest must
            // appear in it byte for byte.
            EXPECT_NE(stream.find(sni), std::string::npos) << row.file << " " << sni;
        }
    }
}
