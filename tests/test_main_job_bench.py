"""The main-job benchmark's harness stays honest: its synthetic mix is seeded
and decodes cleanly, and both its C programs (the plain loop and the storing
floor) group packets into the flows that process_file finds, on the mix and on
the cases where a careless loop would part from it (retransmissions,
keep-alives, Ethernet padding, VLAN tags, IPv6 extension headers, later
fragments, identical endpoints, records cut short, a record larger than a
storing block). The storing floor's flows are read back from what it stored,
and it stores a 120-byte header and the captured bytes of every packet that
reaches a flow."""
import shutil
import struct
import sys

import dpkt
import pytest

import _zelvorin_native as zn
import zelvorin
from capture_bytes import eth, ipv4, pcap, tcp, udp
from conftest import REPO

sys.path.insert(0, str(REPO / "bench"))
import dpkt_flows  # noqa: E402
import main_job_bench  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler")


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return main_job_bench.build(tmp_path_factory.mktemp("main_job"))


def mix(programs, path, packets, seed):
    return main_job_bench.make_mix(programs, path, packets, seed)


STORED_HEADER = 120


def flows_of_all(programs, path, tmp_path):
    """{program: (its summary, differences between its flows and process_file's)} for both C programs;
    each program's dump is left in tmp_path / f"{program}.txt"."""
    pf_dump = tmp_path / "pf.txt"
    manager = zn.NativeFlowManager()
    zn.process_file(str(path), zn.NativeParser(zelvorin.PROTOCOLS_DIR), None, zn.ProcessConfig(),
                    flow_manager=manager)
    pf_dump.write_text("".join(line + "\n" for line in main_job_bench.flow_lines(manager.export_all_flow_data())))
    out = {}
    for program, name in main_job_bench.LOOPS.values():
        dump = tmp_path / f"{program}.txt"
        summary = main_job_bench.c_loop(programs, path, dump, program)
        out[program] = (summary, main_job_bench.compare_flows(dump, pf_dump, name))
    return out


def assert_all_agree(results):
    for program, (summary, diffs) in results.items():
        assert diffs == [], program
    summaries = [summary for summary, _ in results.values()]
    counts = [{k: s[k] for k in ("records", "ip_packets", "flows", "stored", "retrans")} for s in summaries]
    assert counts[0] == counts[1]
    return summaries[0]


def test_mix_is_seeded(programs, tmp_path):
    a, b, c = tmp_path / "a.pcap", tmp_path / "b.pcap", tmp_path / "c.pcap"
    mix(programs, a, 3000, 5)
    mix(programs, b, 3000, 5)
    mix(programs, c, 3000, 6)
    assert a.read_bytes() == b.read_bytes()
    assert a.read_bytes() != c.read_bytes()


def test_mix_flows_agree_across_c_loop_process_file_and_dpkt(programs, tmp_path):
    path = tmp_path / "mix.pcap"
    made = mix(programs, path, 2000, 3)
    results = flows_of_all(programs, path, tmp_path)
    summary = assert_all_agree(results)
    assert summary["flows"] == made["flows"] > 50
    assert summary["stored"] == summary["records"] == 2000
    assert summary["retrans"] == 0

    frames = captured = 0
    with open(path, "rb") as fh:
        for _ts, buf in dpkt.pcap.Reader(fh):
            frames += 1
            captured += len(buf)
            ip = dpkt.ethernet.Ethernet(buf).data
            assert 60 <= len(buf) <= 1514
            assert isinstance(ip, (dpkt.ip.IP, dpkt.ip6.IP6))
            assert isinstance(ip.data, (dpkt.tcp.TCP, dpkt.udp.UDP))
            if isinstance(ip.data, dpkt.udp.UDP):
                assert dpkt.dns.DNS(ip.data.data).qd
        fh.seek(0)
        grouped = dpkt_flows.group(dpkt.pcap.Reader(fh), dpkt.ethernet.Ethernet)
    assert frames == 2000
    c_lines = (tmp_path / "main_job_loop.txt").read_text().splitlines()
    assert sorted(f[1] + f[3] for f in grouped.values()) == sorted(int(line.split()[6]) for line in c_lines)
    # Every packet of the mix is stored.
    assert results["main_job_store_loop"][0]["stored_bytes"] == frames * STORED_HEADER + captured


C_MAC, S_MAC = bytes.fromhex("020000000001"), bytes.fromhex("020000000002")
C, S, SELF = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]), bytes([10, 0, 0, 9])
C6, S6 = bytes.fromhex("20010db8" + "00" * 11 + "01"), bytes.fromhex("20010db8" + "00" * 11 + "02")


def c2s(seq, flags, payload=b""):
    return eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 6, tcp(C, S, 40000, 80, seq, 5001, flags, payload), 1))


def s2c(seq, flags):
    return eth(C_MAC, S_MAC, 0x0800, ipv4(S, C, 6, tcp(S, C, 80, 40000, seq, 1101, flags), 2))


def tagged(frame, vlan):
    return frame[:12] + struct.pack("!HH", 0x8100, vlan) + frame[12:]


def ipv6_hop_by_hop_udp():
    hop = bytes([17, 0, 1, 4, 0, 0, 0, 0])  # next header UDP, PadN
    body = hop + udp(C6, S6, 5353, 5353, b"q" * 20)
    return eth(S_MAC, C_MAC, 0x86DD, struct.pack("!IHBB16s16s", 6 << 28, len(body), 0, 64, C6, S6) + body)


def later_fragment():
    frame = eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(C, S, 1111, 2222, b"f" * 40), 9))
    return frame[:20] + struct.pack("!H", 0x0010) + frame[22:]  # offset 16 units, no ports


def datagram(payload):
    return eth(S_MAC, C_MAC, 0x0800, ipv4(C, S, 17, udp(C, S, 3333, 4444, payload), 5))


BLOCK = 1 << 20


def test_c_loops_follow_process_file_on_edge_cases(programs, tmp_path):
    cut = datagram(b"t" * 200)
    rows = [  # (frame, stored in a flow[, wire length where the record is cut short])
        (eth(b"\xff" * 6, C_MAC, 0x0806, bytes(28)), False),  # ARP: no flow
        (c2s(1000, 0x02), True),
        (s2c(5000, 0x12), True),
        (c2s(1001, 0x10), True),
        (c2s(1001, 0x18, b"x" * 100), True),
        (c2s(1001, 0x18, b"x" * 100), False),  # retransmission: dropped
        (c2s(1101, 0x10) + bytes(6), True),  # padded to 60 bytes: no payload, no sequence space
        (c2s(1100, 0x10, b"\0"), True),  # keep-alive: kept
        (s2c(5001, 0x11), True),
        (tagged(c2s(1000, 0x02), 10), True),  # the same 5-tuple on VLAN 10: another flow
        (tagged(c2s(1001, 0x18, b"y" * 10), 10), True),
        (ipv6_hop_by_hop_udp(), True),
        (later_fragment(), True),
        (eth(S_MAC, C_MAC, 0x0800, ipv4(SELF, SELF, 17, udp(SELF, SELF, 7, 7, b"e"), 3)), True),
        (eth(S_MAC, C_MAC, 0x0800, ipv4(SELF, SELF, 17, udp(SELF, SELF, 7, 7, b"e"), 4)), True),
        (cut[:80], True, len(cut)),  # cut short: the captured bytes are stored, the wire length counted
        (datagram(b"b" * 60_000) + bytes(BLOCK), True),  # larger than a storing block
        (datagram(b"a" * 30), True),  # after it: the open block is still used
    ]
    frames = [row[0] for row in rows]
    path = tmp_path / "edges.pcap"
    path.write_bytes(pcap([(1_700_000_000, i, row[0], *row[2:]) for i, row in enumerate(rows)],
                          snaplen=2 * BLOCK))
    results = flows_of_all(programs, path, tmp_path)
    summary = assert_all_agree(results)
    assert (summary["flows"], summary["retrans"], summary["stored"]) == (6, 1, len(frames) - 2)
    store = results["main_job_store_loop"][0]
    assert store["stored_bytes"] == sum(STORED_HEADER + len(row[0]) for row in rows if row[1])
    assert store["blocks"] == 2

