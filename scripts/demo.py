"""The main job on a capture file: group its packets into bidirectional flows
and print one line per flow, in order of each flow's first packet."""
import sys

import _zelvorin_native as zn
import zelvorin

PROTOCOLS = {1: "ICMP", 6: "TCP", 17: "UDP", 58: "ICMPv6"}


def endpoint(ip, port):
    text = f"[{ip}]" if ":" in ip else ip
    return f"{text}:{port}" if port else text


def main(path):
    parser = zn.NativeParser(zelvorin.PROTOCOLS_DIR)
    manager = zn.NativeFlowManager()
    stats = zn.process_file(path, parser, flow_manager=manager)
    print(f"{path}: {stats.packets_processed} records, {stats.packets_filtered} dropped, "
          f"{stats.flows_created} flows")
    print(f"{'source':>24}     {'destination':<24} {'proto':<6} {'packets up/dn':>13} {'bytes up/dn':>15} "
          f"{'seconds':>9} {'mean len':>8} {'mean iat':>9}  tcp")
    for flow in sorted(manager.get_all_flows(), key=lambda f: f.start_time):
        k, m = flow.key, flow.metrics
        feat = flow.compute_features()
        proto = PROTOCOLS.get(k.protocol, str(k.protocol))
        packets = f"{m.up_packet_count}/{m.down_packet_count}"
        size = f"{m.up_byte_count}/{m.down_byte_count}"
        iat = f"{feat.iats.mean:9.4f}" if feat.has_iats else f"{'-':>9}"
        tcp = f"syn {m.syn_count} fin {m.fin_count} rst {m.rst_count} retrans {m.retrans_count}" \
            if k.protocol == 6 else ""
        print(f"{endpoint(k.src_ip, k.src_port):>24} <-> {endpoint(k.dst_ip, k.dst_port):<24} {proto:<6} "
              f"{packets:>13} {size:>15} {flow.duration:9.4f} {feat.packet_lengths.mean:8.1f} {iat}  {tcp}")


if __name__ == "__main__":
    main(sys.argv[1])
