#include "engine/address_text.hpp"

#include <cstring>

// Hand-written rather than snprintf or inet_ntop: every decoded packet
// formats two or more addresses, and the formatted-output machinery cost
// more than the rest of the link and network decoding together.

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The decimal digits of every byte value, without leading zeros, each
// followed by a '.': an IPv4 text is four copies of four bytes from here.
struct DecimalTable {
    char text[256][4];
    std::uint8_t len[256];  // digits, without the '.'
    constexpr DecimalTable() : text(), len() {
        for (unsigned v = 0; v < 256; ++v) {
            unsigned n = 0;
            if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
            if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
            text[v][n++] = static_cast<char>('0' + v % 10);
            len[v] = static_cast<std::uint8_t>(n);
            while (n < 4) text[v][n++] = '.';
        }
    }
};
constexpr DecimalTable kDecimal;

// Writes up to 16 characters (the last one a '.') and returns the end of the
// text, which is at most 15 long.
char* put_ipv4(char* out, const std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
        std::memcpy(out, kDecimal.text[b[i]], 4);
        out += kDecimal.len[b[i]] + 1;
    }
    return out - 1;
}

// The lower-case hex pair of every byte value, each followed by a ':'.
struct HexPairTable {
    char text[256][4];  // four, so that a pair is one 32-bit copy
    constexpr HexPairTable() : text() {
        for (unsigned v = 0; v < 256; ++v) {
            text[v][0] = kHex[v >> 4];
            text[v][1] = kHex[v & 0x0F];
            text[v][2] = text[v][3] = ':';
        }
    }
};
constexpr HexPairTable kHexPairs;

// Lower-case hexadecimal of a 16-bit group, without leading zeros: the
// pairs of its two bytes, the first digit dropped where it is a leading zero.
// Nothing is written past the end returned: a leading pair's spare ':' is
// overwritten by the second pair, and a lone digit is written alone.
char* put_group(char* out, unsigned v) {
    const unsigned hi = v >> 8, lo = v & 0xFF;
    if (hi != 0) {
        std::memcpy(out, kHexPairs.text[hi] + (hi < 0x10), 2);
        out += hi < 0x10 ? 1 : 2;
        std::memcpy(out, kHexPairs.text[lo], 2);
        return out + 2;
    }
    if (lo < 0x10) {
        *out = kHex[lo];
        return out + 1;
    }
    std::memcpy(out, kHexPairs.text[lo], 2);
    return out + 2;
}

// Lower-case hex pairs joined by ":" over the n * 3 - 1 characters at out.
void put_hex_colon(char* out, const std::uint8_t* b, std::size_t n) {
    if (n == 0) return;
    // The fourth byte of each copy lands where the next pair starts.
    for (std::size_t i = 0; i + 1 < n; ++i, out += 3) std::memcpy(out, kHexPairs.text[b[i]], 4);
    std::memcpy(out, kHexPairs.text[b[n - 1]], 2);
}

constexpr std::size_t kMacText = 6 * 3 - 1;

// The text inet_ntop gives (RFC 4291 2.2, RFC 5952 4): groups in lower-case
// hex without leading zeros; the first longest run of two or more zero
// groups becomes "::"; an address whose first six groups are zero, or the
// first five zero and the sixth ffff, ends in dotted IPv4. Returns the end;
// only put_ipv4's spare bytes, within 16 of where that form starts, are
// written past it.
char* put_ipv6(char* out, const std::uint8_t* b) {
    unsigned words[8];
    for (int i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;

    for (int i = 0; i < 8; ++i) {
        if (best >= 0 && i >= best && i < best + best_len) {
            if (i == best) *out++ = ':';
            continue;
        }
        if (i) *out++ = ':';
        if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff)))
            return put_ipv4(out, b + 12);
        out = put_group(out, words[i]);
    }
    if (best >= 0 && best + best_len == 8) *out++ = ':';
    return out;
}

constexpr std::size_t kIpv4Room = 16;  // "255.255.255.255" and put_ipv4's last '.'
constexpr std::size_t kIpv6Room = 46;  // "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" and put_ipv4's last '.'

}  // namespace

char* put_hex_group(char* out, std::uint16_t v) { return put_group(out, v); }

std::string format_ipv4(const std::uint8_t* b) {
    std::string out;
    assign_ipv4(out, b);
    return out;
}

std::string format_mac(const std::uint8_t* b) { return format_hex_colon(b, 6); }

std::string format_ipv6(const std::uint8_t* b) {
    std::string out;
    assign_ipv6(out, b);
    return out;
}

std::string format_hex_colon(const std::uint8_t* b, std::size_t len) {
    std::string out;
    assign_hex_colon(out, b, len);
    return out;
}

void assign_ipv4(std::string& out, const std::uint8_t* b) {
    char buf[kIpv4Room];
    overwrite_bytes(out, buf, static_cast<std::size_t>(put_ipv4(buf, b) - buf));
}

void assign_mac(std::string& out, const std::uint8_t* b) {
    char buf[kMacText];
    put_hex_colon(buf, b, 6);
    overwrite_bytes(out, buf, kMacText);
}

void assign_ipv6(std::string& out, const std::uint8_t* b) {
    char buf[kIpv6Room];
    overwrite_bytes(out, buf, static_cast<std::size_t>(put_ipv6(buf, b) - buf));
}

void assign_hex_colon(std::string& out, const std::uint8_t* b, std::size_t len) {
    if (len == 0) {
        out.clear();
        return;
    }
    out.resize(len * 3 - 1);
    put_hex_colon(out.data(), b, len);
}
