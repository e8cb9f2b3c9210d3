"""Random bytes through definitions that use every primitive: decoding never
raises for packet data (texts that are not UTF-8 aside) and, under the
sanitizer build, never reads outside the packet."""
import random

import pytest

from yaml_defs import PROBE_LINK, parser_for, probe_defs

# Fields that may take the whole rest of a layer sit inside length-prefixed
# sub-protocols, so that the later fields and layers get bytes too.
FIELDS = """
- {name: id, type: fixed, size: 2}
- {name: g, type: bitfield, group_size: 2, fields: [{name: hi, bits: 3}, {name: count, bits: 5}, {name: w, bits: 30}]}
- {name: hdr, type: computed, expression: (count * 3 + hi) / (w - 1) - -id}
- {name: lp, type: length_prefixed, length_size: 1, sub_protocol: inner}
- {name: tl, type: length_prefixed, length_size: 1, sub_protocol: tlvs}
- {name: cl, type: counted_list, count_field: count, size: 3}
- {name: items, type: counted_list, count_field: hi, item_protocol: inner}
- {name: alpn, type: prefixed_list, list_length_size: 1, item_length_size: 1, item_format: bytes}
- {name: ext, type: prefixed_list, list_length_size: 1, type_size: 2, item_length_size: 1, type_mapping: {0: inner, 1: probe}}
- {name: qname, type: hardcoded, parser: dns_name}
- {name: nf, type: length_prefixed, length_size: 1, sub_protocol: nflog}
- {name: af, type: hardcoded, parser: bsd_loopback_af}
- {name: bag, type: length_prefixed, length_size: 1, sub_protocol: bag}
"""
SUBS = {
    "tlvs.yaml": "name: tlvs\nfields: [{name: t, type: tlv, type_size: 1, length_size: 1,"
                 " type_mapping: {1: inner, 2: probe, 3: tail}}]\n",
    "nflog.yaml": "name: nflog\nfields: [{name: nf, type: hardcoded, parser: nflog_payload}]\n",
    "bag.yaml": "name: bag\nfields: [{name: r, type: repeat, sub_protocol: inner}]\n",
}
INNER = """
name: inner
fields:
  - {name: name, type: hardcoded, parser: dns_name}
  - {name: v, type: fixed, size: 3, format: int, endian: little}
  - {name: ip, type: fixed, size: 4, format: ipv4}
  - {name: n, type: length_prefixed, length_size: 2, sub_protocol: probe}
header_size_field: v
next_protocol:
  field: v
  mapping: {1: probe}
  heuristics: [{protocol: tail, conditions: [{byte_le: 0x40}, {offset: 2, byte_in: [0, 1]}]}]
"""


SMALL = [0, 1, 2, 3, 4, 5, 0x40, 0x61, 0xC0]


@pytest.fixture(scope="module", params=[0, 5, 9])
def parser(request, tmp_path_factory):
    # Rotating the field list lets each field meet fresh bytes in one run.
    lines = FIELDS.strip().splitlines()
    fields = "\n".join(lines[request.param:] + lines[:request.param])
    nxt = "field: [id, hdr]\nmapping: {0: inner, 1: probe}\nheuristics: [{protocol: tail, conditions: [{prefix_in: [a, '']}]}]"
    files = probe_defs(fields, next_protocol=nxt, header="header_size_field: hdr\n",
                       extra={"inner.yaml": INNER, **SUBS})
    return parser_for(tmp_path_factory.mktemp("defs"), files)


def test_random_packets_decode_without_errors(parser):
    rng = random.Random(20240601)
    decoded = 0
    for _ in range(3000):
        n = rng.choice([0, 1, 2, 3, 5, 8, 13, 40, 200, 1500])
        # mostly small values, so that lengths, counts and types often fit
        data = bytes(rng.choice(SMALL) if rng.random() < 0.7 else rng.getrandbits(8) for _ in range(n))
        try:
            d = parser.parse_packet(data, PROBE_LINK, True)
        except UnicodeDecodeError:
            continue
        assert d["_raw_data"] == data
        decoded += 1
    assert decoded > 1000
