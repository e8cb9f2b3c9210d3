// Text forms of addresses, shared by the field primitives, the fast parsers
// and the record fillers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// "%u.%u.%u.%u" of four bytes.
std::string format_ipv4(const std::uint8_t* b);
// "%02x:%02x:%02x:%02x:%02x:%02x" of six bytes.
std::string format_mac(const std::uint8_t* b);
// The IPv6 text of 16 bytes as inet_ntop writes it (RFC 5952 compression).
std::string format_ipv6(const std::uint8_t* b);
// Lower-case hex pairs joined by ":"; zero bytes give "".
std::string format_hex_colon(const std::uint8_t* b, std::size_t len);

// The hex of one IPv6 group as the text above spells it (lower case, no
// leading zeros: one to four characters) at `out`; returns the end of the
// text and writes nothing past it.
char* put_hex_group(char* out, std::uint16_t v);

// The same texts written over `out`, whose capacity is kept: a record reused
// across packets then allocates for an address only when it grows.
void assign_ipv4(std::string& out, const std::uint8_t* b);
void assign_mac(std::string& out, const std::uint8_t* b);
void assign_ipv6(std::string& out, const std::uint8_t* b);
void assign_hex_colon(std::string& out, const std::uint8_t* b, std::size_t len);

// `out` := the n bytes at `data`, kept in its storage when they fit. Clear
// and append take the library's short path; assign's handles overlap and
// costs several times as much for the short texts of every packet.
inline void overwrite_bytes(std::string& out, const void* data, std::size_t n) {
    out.clear();
    out.append(static_cast<const char*>(data), n);
}
