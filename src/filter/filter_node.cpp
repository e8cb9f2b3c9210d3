/*
 * Evaluates filter nodes in two ways: matches reads the Python dict of decoded layers, matches_raw
 * reads a RawPacketSummary. Each node first computes a finding and returns finding != negate, so
 * negate flips every answer. dict_layer_int and dict_layer_str read one field of one layer, with
 * -1 or empty text meaning absent. The raw path reads only members derived by
 * IPFilterNode::convert_addresses and AppProtocolFilterNode::index_names, so those must run after
 * the node's sets are filled. Compound nodes stop at the first child that decides the result;
 * can_match_raw tells whether a whole tree can use the raw path.
 */
#include "filter/filter_node.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <string_view>

namespace py = pybind11;

namespace {

// Presence of a top-level key; a Python error raised by the lookup propagates.
bool has_key(const py::dict& parsed, const char* key) {
    // PyDict_ContainsString returns -1 with a Python error set, otherwise 1 or 0.
    const int found = PyDict_ContainsString(parsed.ptr(), key);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The value under `field` of the layer dict, or an empty object.
py::object layer_field(const py::dict& parsed, const char* layer, const char* field) {
    PyObject* layer_obj = nullptr;
    // The lookup returns a new reference, or null for a missing key, and -1 only on a raised
    // error.
    if (PyDict_GetItemStringRef(parsed.ptr(), layer, &layer_obj) < 0) {
        throw py::error_already_set();
    }
    // Stealing the reference makes the object release it when it goes out of scope.
    const py::object layer_dict = py::reinterpret_steal<py::object>(layer_obj);
    // A missing layer and a layer that is not a dict both read as absent.
    if (!layer_dict || !PyDict_Check(layer_dict.ptr())) return {};
    PyObject* value = nullptr;
    if (PyDict_GetItemStringRef(layer_dict.ptr(), field, &value) < 0) {
        // An error in the inner lookup is cleared and treated as a missing field, unlike the outer
        // one, which propagates.
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

// -1 doubles as "absent", so a stored value of -1 reads the same as a missing field.
std::int64_t dict_layer_int(const py::dict& parsed, const char* layer, const char* field) {
    const py::object value = layer_field(parsed, layer, field);
    if (!value) return -1;
    py::detail::make_caster<std::int64_t> caster;
    // A value the caster cannot load, such as a string or an int beyond 64 bits, also gives -1.
    if (!caster.load(value, true)) return -1;
    return py::detail::cast_op<std::int64_t>(caster);
}

std::string dict_layer_str(const py::dict& parsed, const char* layer, const char* field) {
    const py::object value = layer_field(parsed, layer, field);
    if (!value) return {};
    PyObject* v = value.ptr();
    // str is returned as UTF-8; bytes and bytearray as their raw bytes; any other type as empty
    // text, the same as missing.
    if (PyUnicode_Check(v)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v, &n);
        // Text that cannot be encoded, such as one holding lone surrogates, clears the error and
        // reads as empty.
        if (s == nullptr) {
            PyErr_Clear();
            return {};
        }
        return std::string(s, static_cast<std::size_t>(n));
    }
    if (PyBytes_Check(v)) {
        return std::string(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
    }
    if (PyByteArray_Check(v)) {
        return std::string(PyByteArray_AS_STRING(v),
                           static_cast<std::size_t>(PyByteArray_GET_SIZE(v)));
    }
    return {};
}

namespace {

// Numbers from the dict are 64-bit; one outside the sets' 32-bit range
// simply matches nothing.
bool contains(const std::set<std::int32_t>& set, std::int64_t value) {
    // Without the range check 4294967302 (2^32 + 6) would be narrowed to 6 and match a set holding
    // 6.
    if (value < INT32_MIN || value > INT32_MAX) return false;
    return set.count(static_cast<std::int32_t>(value)) != 0;
}

bool any_equals(const std::vector<IpAddressBytes>& entries, const std::uint8_t* addr,
                std::uint8_t addr_len) {
    for (const auto& e : entries) {
        if (e.equals(addr, addr_len)) return true;
    }
    return false;
}

}  // namespace

// --- protocol keywords ---------------------------------------------------

bool ProtocolFilterNode::matches(const py::dict& parsed) const {
    // The first set flag decides the test; a node with no flag and no protocols keeps finding
    // false and so returns negate.
    bool finding = false;
    if (is_ipv4) {
        finding = has_key(parsed, "ipv4");
    } else if (is_ipv6) {
        finding = has_key(parsed, "ipv6");
    } else if (is_arp) {
        finding = has_key(parsed, "arp");
    } else if (!protocols.empty()) {
        // The IPv6 next header is taken as decoded: no extension headers
        // are followed.
        std::int64_t p = dict_layer_int(parsed, "ipv4", "protocol");
        // IPv6's next_header is read only when the ipv4 layer or its protocol field is missing or
        // not an integer.
        if (p < 0) p = dict_layer_int(parsed, "ipv6", "next_header");
        finding = p >= 0 && contains(protocols, p);
    }
    return finding != negate;
}

bool ProtocolFilterNode::matches_raw(const RawPacketSummary& s) const {
    bool finding = false;
    if (is_ipv4) {
        // The raw path uses the summary's IP version rather than the presence of a layer key.
        finding = s.has_ip && s.ip_version == 4;
    } else if (is_ipv6) {
        finding = s.has_ip && s.ip_version == 6;
    } else if (is_arp) {
        finding = s.is_arp;
    } else if (!protocols.empty()) {
        finding = s.has_ip && protocols.count(s.ip_protocol) != 0;
    }
    return finding != negate;
}

// --- addresses -----------------------------------------------------------

void IPFilterNode::convert_addresses() {
    // Return values are ignored: a text that does not convert gets no byte entry and so never
    // matches on the raw path.
    addresses_to_bytes(src, src_bytes);
    addresses_to_bytes(dst, dst_bytes);
    addresses_to_bytes(host, host_bytes);
}

bool IPFilterNode::matches(const py::dict& parsed) const {
    // Texts are compared as the decoder wrote them, without normalising.
    std::string s = dict_layer_str(parsed, "ipv4", "src");
    std::string d = dict_layer_str(parsed, "ipv4", "dst");
    // Each side falls back to IPv6 on its own when the IPv4 text is empty.
    if (s.empty()) s = dict_layer_str(parsed, "ipv6", "src");
    if (d.empty()) d = dict_layer_str(parsed, "ipv6", "dst");
    bool finding = false;
    // host is tried against both sides, then src, then dst; the first set that matches settles the
    // finding.
    if (!host.empty()) finding = host.count(s) != 0 || host.count(d) != 0;
    if (!src.empty() && !finding) finding = src.count(s) != 0;
    if (!dst.empty() && !finding) finding = dst.count(d) != 0;
    return finding != negate;
}

bool IPFilterNode::matches_raw(const RawPacketSummary& s) const {
    // Without an IP header there is nothing to compare, so the answer is negate alone.
    if (!s.has_ip) return negate;
    // Empty lists contribute nothing, and the length check in equals keeps an IPv4 entry from
    // matching a 16-byte address.
    const bool finding = any_equals(host_bytes, s.src_addr, s.addr_len) ||
                         any_equals(host_bytes, s.dst_addr, s.addr_len) ||
                         any_equals(src_bytes, s.src_addr, s.addr_len) ||
                         any_equals(dst_bytes, s.dst_addr, s.addr_len);
    return finding != negate;
}

// --- ports ---------------------------------------------------------------

bool PortFilterNode::matches(const py::dict& parsed) const {
    // Each port falls back to UDP on its own.
    std::int64_t sp = dict_layer_int(parsed, "tcp", "src_port");
    std::int64_t dp = dict_layer_int(parsed, "tcp", "dst_port");
    if (sp < 0) sp = dict_layer_int(parsed, "udp", "src_port");
    if (dp < 0) dp = dict_layer_int(parsed, "udp", "dst_port");
    bool finding = false;
    if (!any_ports.empty()) {
        // The >= 0 tests skip ports reported as -1, that is absent on both TCP and UDP.
        finding = (sp >= 0 && contains(any_ports, sp)) || (dp >= 0 && contains(any_ports, dp));
    }
    if (!src_ports.empty() && !finding) finding = sp >= 0 && contains(src_ports, sp);
    if (!dst_ports.empty() && !finding) finding = dp >= 0 && contains(dst_ports, dp);
    return finding != negate;
}

bool PortFilterNode::matches_raw(const RawPacketSummary& s) const {
    // A packet without ports yields negate alone, just as a packet without IP does for addresses.
    if (!s.has_ports) return negate;
    const bool finding = any_ports.count(s.src_port) != 0 || any_ports.count(s.dst_port) != 0 ||
                         src_ports.count(s.src_port) != 0 || dst_ports.count(s.dst_port) != 0;
    return finding != negate;
}

// --- application keywords -----------------------------------------------

namespace {

struct AppKeyword {
    std::string_view name;
    const char* dict_key;
};

// Tested in this order; "tls" is decoded under the layer name "tls_record".
constexpr std::array<AppKeyword, 9> kAppKeywords{{
    {"tls", "tls_record"},
    {"http", "http"},
    {"dns", "dns"},
    {"dhcp", "dhcp"},
    {"dhcpv6", "dhcpv6"},
    {"vlan", "vlan"},
    {"gre", "gre"},
    {"vxlan", "vxlan"},
    {"mpls", "mpls"},
}};

// Protocol 17 is UDP; either port may match in either direction, and passing the same port twice
// tests a single port.
bool udp_port_either(const RawPacketSummary& s, std::uint16_t a, std::uint16_t b) {
    return s.ip_protocol == 17 && s.has_ports &&
           (s.src_port == a || s.src_port == b || s.dst_port == a || s.dst_port == b);
}

}  // namespace

bool AppProtocolFilterNode::matches(const py::dict& parsed) const {
    bool finding = false;
    for (const auto& kw : kAppKeywords) {
        // The loop stops at the first keyword that is both named and present in the dict; a name
        // outside these nine is never tested.
        if (finding) break;
        if (names.count(std::string(kw.name)) != 0) finding = has_key(parsed, kw.dict_key);
    }
    return finding != negate;
}

namespace {
// One bit for each name that matches_raw can test from the summary alone.
enum RawName : unsigned { kRawDhcp = 1, kRawDhcpv6 = 2, kRawGre = 4, kRawVxlan = 8 };
}  // namespace

// Must run after names is filled; any other name, such as "tls" or "dns", clears only_raw_names_,
// so can_match_raw reports false; an empty set keeps it true with no bits set.
void AppProtocolFilterNode::index_names() {
    raw_names_ = 0;
    only_raw_names_ = true;
    for (const auto& name : names) {
        if (name == "dhcp") {
            raw_names_ |= kRawDhcp;
        } else if (name == "dhcpv6") {
            raw_names_ |= kRawDhcpv6;
        } else if (name == "gre") {
            raw_names_ |= kRawGre;
        } else if (name == "vxlan") {
            raw_names_ |= kRawVxlan;
        } else {
            only_raw_names_ = false;
        }
    }
}

bool AppProtocolFilterNode::matches_raw(const RawPacketSummary& s) const {
    bool finding = false;
    if (s.has_ip) {
        // dhcp is UDP 67 or 68, dhcpv6 UDP 546 or 547, gre IP protocol 47, vxlan UDP 4789, each on
        // either side.
        finding = ((raw_names_ & kRawDhcp) && udp_port_either(s, 67, 68)) ||
                  ((raw_names_ & kRawDhcpv6) && udp_port_either(s, 546, 547)) ||
                  ((raw_names_ & kRawGre) && s.ip_protocol == 47) ||
                  ((raw_names_ & kRawVxlan) && udp_port_either(s, 4789, 4789));
    }
    return finding != negate;
}

bool AppProtocolFilterNode::can_match_raw() const { return only_raw_names_; }

// --- and / or ------------------------------------------------------------

CompoundFilterNode::~CompoundFilterNode() {
    while (!children.empty()) children.pop_back();
}

// A child disagreeing with is_and decides the result: for an and, a false child returns negate;
// for an or, a true child returns !negate. With no children, an and gives !negate and an or gives
// negate.
bool CompoundFilterNode::matches(const py::dict& parsed) const {
    for (const auto& child : children) {
        if (child->matches(parsed) != is_and) return is_and ? negate : !negate;
    }
    return is_and ? !negate : negate;
}

// Same short-circuit rule as matches, applied to the summary.
bool CompoundFilterNode::matches_raw(const RawPacketSummary& s) const {
    for (const auto& child : children) {
        if (child->matches_raw(s) != is_and) return is_and ? negate : !negate;
    }
    return is_and ? !negate : negate;
}

// A tree can use the raw path only when every child can; no children gives true.
bool CompoundFilterNode::can_match_raw() const {
    for (const auto& child : children) {
        if (!child->can_match_raw()) return false;
    }
    return true;
}
