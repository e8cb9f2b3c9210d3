"""Filter language (tokenizer, grammar, messages) and matching of packet dicts."""
import pytest

from _zelvorin_native import NativeFilter

# Dict forms of a few packets, with the keys and fields the filter reads.
TCP4 = {"ipv4": {"protocol": 6, "src": "10.0.0.1", "dst": "10.0.0.2"},
        "tcp": {"src_port": 40000, "dst_port": 443}}
UDP4_DNS = {"ipv4": {"protocol": 17, "src": "192.168.1.5", "dst": "8.8.8.8"},
            "udp": {"src_port": 5353, "dst_port": 53}, "dns": {}}
TCP6 = {"ipv6": {"next_header": 6, "src": "2001:db8::1", "dst": "::1"},
        "tcp": {"src_port": 80, "dst_port": 50000}}
ICMP6_NH1 = {"ipv6": {"next_header": 1, "src": "fe80::1", "dst": "fe80::2"}}
ICMP6 = {"ipv6": {"next_header": 58, "src": "fe80::1", "dst": "fe80::2"}}
ARP = {"arp": {"sender_ip": "10.0.0.1", "target_ip": "10.0.0.2"}}
EMPTY = {}


# --- compile errors ------------------------------------------------------------

@pytest.mark.parametrize(
    "text, message",
    [
        ("tcp udp", "Unexpected token at position 1"),
        ("tcp or udp )", "Unexpected token at position 3"),
        ("tcp and", "Unexpected token: "),
        ("(tcp", "Expected closing parenthesis"),
        (")", "Unexpected token: )"),
        ("and tcp", "Unexpected token: and"),
        ("80", "Unexpected token: 80"),
        ("not", "Unexpected token: "),
        ("ipv4", "Unknown keyword: ipv4"),
        ("IPv4", "Unknown keyword: ipv4"),
        ("tcp && udp", "Unexpected character in filter: &"),
        ("tcp:", "Unexpected ':' after word in filter: tcp"),
        ("port:80", "Unexpected ':' after word in filter: port"),
        ("a_b:1", "Unexpected character in filter: _"),
        ("1:2 : 3", "Unexpected character in filter: :"),
        ("1.2.3", "Invalid token in filter: 1.2.3"),
        ("1.2.3.4.5", "Invalid token in filter: 1.2.3.4.5"),
        ("host 1.2", "Invalid token in filter: 1.2"),
        ("::ffff:1.2.3.4", "Unexpected character in filter: ."),
        ("host", "Expected IP address after 'host'"),
        ("host port", "Expected IP address after 'host'"),
        ("src 80", "Expected IP address or 'port' after 'src'"),
        ("dst", "Expected IP address or 'port' after 'dst'"),
        ("src port", "Expected port number after 'src port'"),
        ("dst port 1.2.3.4", "Expected port number after 'dst port'"),
        ("port tcp", "Expected port number after 'port'"),
        ("dst port x", "Unknown keyword: x"),
        # Bytes that are not printable ASCII are named by their value, so
        # the message stays a valid text.
        ("tcp é", "Unexpected character in filter: \\xc3"),
        ("tcp\0", "Unexpected character in filter: \\x00"),
    ],
)
def test_compile_errors(text, message):
    with pytest.raises(RuntimeError) as e:
        NativeFilter(text)
    assert type(e.value) is RuntimeError
    assert str(e.value) == message


@pytest.mark.parametrize("text", ["port 2147483648", "port 99999999999", "src port 4294967376"])
def test_port_beyond_32_bits_is_out_of_range(text):
    with pytest.raises(IndexError):
        NativeFilter(text)


# --- what compiles, and what it means --------------------------------------------

@pytest.mark.parametrize(
    "text, packet, expected",
    [
        # no tree: everything passes
        ("", EMPTY, True), ("   \t\n", ARP, True),
        ("tcp", TCP4, True), ("tcp", TCP6, True), ("tcp", EMPTY, False), ("not tcp", EMPTY, True),
        ("TCP", TCP4, True), ("Host 10.0.0.1", TCP4, True), ("HOST 10.0.0.3", TCP4, False),
        ("udp", UDP4_DNS, True), ("udp", TCP4, False),
        # the IPv6 next header is compared as it stands
        ("icmp", ICMP6_NH1, True), ("icmp", ICMP6, False), ("icmpv6", ICMP6, True),
        ("ip", TCP4, True), ("ip", {"ipv4": None}, True), ("ip", TCP6, False),
        ("ipv6", TCP6, True), ("arp", ARP, True), ("arp", TCP4, False),
        ("not not tcp", TCP4, True), ("not not not tcp", TCP4, False),
        ("not (tcp or udp)", ARP, True), ("not (tcp or udp)", UDP4_DNS, False),
        ("not tcp and udp", UDP4_DNS, True), ("not tcp and udp", TCP4, False),
        # "and" binds tighter than "or"
        ("tcp or udp and port 53", TCP4, True),
        ("tcp or udp and port 53", {**UDP4_DNS, "udp": {"src_port": 1, "dst_port": 2}}, False),
        ("(tcp or udp) and port 53", TCP4, False),
        ("tcp and port 443 or arp", ARP, True),
        ("host 10.0.0.2", TCP4, True), ("src 10.0.0.1", TCP4, True), ("src 10.0.0.2", TCP4, False),
        ("dst 10.0.0.2", TCP4, True), ("dst 10.0.0.1", TCP4, False),
        ("10.0.0.1", TCP4, True), ("10.0.0.9", TCP4, False),
        ("host 2001:db8::1", TCP6, True), ("2001:DB8::1", TCP6, True), ("::1", TCP6, True),
        ("src ::1", TCP6, False), ("fe80::1", ICMP6, True), ("abcd:1", {"ipv6": {"src": "abcd:1"}}, True),
        # addresses compare as texts: another spelling of ::1 never matches
        ("host 0:0:0:0:0:0:0:1", TCP6, False),
        ("host 1.2.3.999", {"ipv4": {"src": "1.2.3.231"}}, False),
        ("port 443", TCP4, True), ("port 080", TCP6, True), ("port 53", UDP4_DNS, True),
        ("src port 5353", UDP4_DNS, True), ("src port 53", UDP4_DNS, False),
        ("dst port 53", UDP4_DNS, True), ("port 65616", {"tcp": {"src_port": 65616}}, True),
        ("port 53", {"udp": {"src_port": 53}}, True),
        ("src port 53", {"udp": {"dst_port": 53}}, False),
        ("not port 53", EMPTY, True),
        ("dns", UDP4_DNS, True), ("dns", TCP4, False),
        ("tls", {"tls_record": {}}, True), ("tls", {"tls": {}}, False),
        ("http or dhcp or dhcpv6", {"dhcpv6": {}}, True),
        ("vlan and mpls", {"vlan": {}, "mpls": {}}, True), ("vlan and mpls", {"vlan": {}}, False),
        ("gre", {"gre": {}}, True), ("vxlan", {"vxlan": {}}, True), ("not vxlan", {}, True),
    ],
)
def test_matches(text, packet, expected):
    assert NativeFilter(text).matches(packet) is expected


def test_each_port_falls_back_to_udp_on_its_own():
    packet = {"tcp": {"src_port": 1234}, "udp": {"dst_port": 80}}
    assert NativeFilter("dst port 80").matches(packet)
    assert NativeFilter("src port 1234").matches(packet)
    assert not NativeFilter("src port 80").matches(packet)


# --- how field values read ----------------------------------------------------------

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "text, packet, expected",
    [
        ("tcp", {"ipv4": {"protocol": Index(6)}}, True),
        ("icmp", {"ipv4": {"protocol": True}}, True),  # a bool is an int
        ("tcp", {"ipv4": DictSub(protocol=6)}, True),
        ("tcp", {"ipv4": {"protocol": "6"}}, False),
        ("tcp", {"ipv4": {"protocol": 6.0}}, False),
        ("tcp", {"ipv4": {"protocol": b"\x06"}}, False),
        ("tcp", {"ipv4": [("protocol", 6)]}, False),
        ("tcp", {"ipv4": {"proto": 6}}, False),
        # beyond 64 bits: no value; the IPv6 layer is asked instead
        ("tcp", {"ipv4": {"protocol": 1 << 64}, "ipv6": {"next_header": 6}}, True),
        # a value of the 32-bit set's form only matches exactly
        ("tcp", {"ipv4": {"protocol": (1 << 32) + 6}}, False),
        ("port 80", {"tcp": {"dst_port": -80}}, False),
        ("host 10.0.0.1", {"ipv4": {"src": b"10.0.0.1"}}, True),
        ("host 10.0.0.1", {"ipv4": {"src": bytearray(b"10.0.0.1")}}, True),
        ("host 10.0.0.1", {"ipv4": {"src": "10.0.0.1\udc80"}}, False),
        ("host 10.0.0.1", {"ipv4": {"src": 167772161}}, False),
        # an empty IPv4 text falls back to the IPv6 layer
        ("host ::1", {"ipv4": {"src": ""}, "ipv6": {"src": "::1"}}, True),
        ("not host 10.0.0.1", {"ipv4": {"src": None}}, True),
    ],
)
def test_field_conversions(text, packet, expected):
    assert NativeFilter(text).matches(packet) is expected


class Clash:
    """A key that hashes like `name` and fails when compared with it."""

    def __init__(self, name):
        self.h = hash(name)

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        raise ZeroDivisionError("compared")


@pytest.mark.parametrize("text, key", [("ip", "ipv4"), ("tcp", "ipv4"), ("host ::1", "ipv4"),
                                       ("dns", "dns"), ("port 1", "tcp")])
def test_error_while_looking_up_a_layer_propagates(text, key):
    with pytest.raises(ZeroDivisionError):
        NativeFilter(text).matches({Clash(key): 1})


def test_error_inside_a_layer_reads_as_absent():
    packet = {"ipv4": {Clash("protocol"): 6}, "ipv6": {"next_header": 6}}
    assert NativeFilter("tcp").matches(packet)


def test_matches_takes_only_dicts():
    with pytest.raises(TypeError):
        NativeFilter("tcp").matches([("ipv4", {"protocol": 6})])
    assert NativeFilter("tcp").matches(DictSub(ipv4={"protocol": 6}))


# --- hostile nesting -----------------------------------------------------------------

def test_parenthesis_depth_is_bounded():
    depth = 256
    assert NativeFilter("(" * depth + "tcp" + ")" * depth).matches(TCP4)
    with pytest.raises(RuntimeError) as e:
        NativeFilter("(" * (depth + 1) + "tcp" + ")" * (depth + 1))
    assert str(e.value) == "Filter nested too deeply: more than 256 levels of parentheses"
    # unbalanced: the bound is met before the missing ")"
    with pytest.raises(RuntimeError, match="nested too deeply"):
        NativeFilter("(" * 100_000)


@pytest.mark.parametrize("count, expected", [(100_000, True), (100_001, False)])
def test_long_runs_of_not_cost_no_depth(count, expected):
    assert NativeFilter("not " * count + "tcp").matches(TCP4) is expected


@pytest.mark.parametrize("op, expected", [("or", True), ("and", False)])
def test_long_chains_cost_no_depth(op, expected):
    terms = [f"port {p}" for p in range(1, 50_001)] + ["port 443"]
    f = NativeFilter(f" {op} ".join(terms))
    assert f.matches(TCP4) is expected
    assert f.can_match_raw()
