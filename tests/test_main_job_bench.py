"""The main-job benchmark's harness stays honest: its synthetic mix is seeded
and decodes cleanly, and its plain C loop groups packets into the flows that
process_file finds, on the mix and on the cases where a careless loop would
part from it (retransmissions, keep-alives, Ethernet padding, VLAN tags, IPv6
extension headers, later fragments, identical endpoints)."""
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


def flows_of_both(programs, path, tmp_path):
    """(C loop summary, differences between its flows and process_file's)."""
    c_dump, pf_dump = tmp_path / "c.txt", tmp_path / "pf.txt"
    summary = main_job_bench.c_loop(programs, path, c_dump)
    manager = zn.NativeFlowManager()
    zn.process_file(str(path), zn.NativeParser(zelvorin.PROTOCOLS_DIR), None, zn.ProcessConfig(),
                    flow_manager=manager)
    pf_dump.write_text("".join(line + "\n" for line in main_job_bench.flow_lines(manager.export_all_flow_data())))
    return summary, main_job_bench.compare_flows(c_dump, pf_dump)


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
    summary, diffs = flows_of_both(programs, path, tmp_path)
    assert diffs == []
    assert summary["flows"] == made["flows"] > 50
    assert summary["stored"] == summary["records"] == 2000
    assert summary["retrans"] == 0

    frames = 0
    with open(path, "rb") as fh:
        for _ts, buf in dpkt.pcap.Reader(fh):
            frames += 1
            ip = dpkt.ethernet.Ethernet(buf).data
            assert 60 <= len(buf) <= 1514
            assert isinstance(ip, (dpkt.ip.IP, dpkt.ip6.IP6))
            assert isinstance(ip.data, (dpkt.tcp.TCP, dpkt.udp.UDP))
            if isinstance(ip.data, dpkt.udp.UDP):
                assert dpkt.dns.DNS(ip.data.data).qd
        fh.seek(0)
        grouped = dpkt_flows.group(dpkt.pcap.Reader(fh), dpkt.ethernet.Ethernet)
    assert frames == 2000
    c_lines = (tmp_path / "c.txt").read_text().splitlines()
    assert sorted(f[1] + f[3] for f in grouped.values()) == sorted(int(line.split()[6]) for line in c_lines)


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


def test_c_loop_follows_process_file_on_edge_cases(programs, tmp_path):
    frames = [
        eth(b"\xff" * 6, C_MAC, 0x0806, bytes(28)),  # ARP: no flow
        c2s(1000, 0x02),
        s2c(5000, 0x12),
        c2s(1001, 0x10),
        c2s(1001, 0x18, b"x" * 100),
        c2s(1001, 0x18, b"x" * 100),  # retransmission: dropped
        c2s(1101, 0x10) + bytes(6),  # padded to 60 bytes: no payload, no sequence space
        c2s(1100, 0x10, b"\0"),  # keep-alive: kept
        s2c(5001, 0x11),
        tagged(c2s(1000, 0x02), 10),  # the same 5-tuple on VLAN 10: another flow
        tagged(c2s(1001, 0x18, b"y" * 10), 10),
        ipv6_hop_by_hop_udp(),
        later_fragment(),
        eth(S_MAC, C_MAC, 0x0800, ipv4(SELF, SELF, 17, udp(SELF, SELF, 7, 7, b"e"), 3)),
        eth(S_MAC, C_MAC, 0x0800, ipv4(SELF, SELF, 17, udp(SELF, SELF, 7, 7, b"e"), 4)),
    ]
    path = tmp_path / "edges.pcap"
    path.write_bytes(pcap([(1_700_000_000, i, f) for i, f in enumerate(frames)]))
    summary, diffs = flows_of_both(programs, path, tmp_path)
    assert diffs == []
    assert (summary["flows"], summary["retrans"], summary["stored"]) == (5, 1, len(frames) - 2)

