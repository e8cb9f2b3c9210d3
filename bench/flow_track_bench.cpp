// The flow side of file processing alone: track_packet (flow lookup,
// retransmission test, TCP state, adding the packet) over decoded packets
// made in memory, without reading or decoding.
//
//   flow_track_bench [packets] [flows]
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "flow/process_file.hpp"

namespace {

std::vector<NativeParsedPacket> make_packets(std::size_t count, std::size_t flows) {
    std::mt19937 rng(3);
    std::vector<std::uint32_t> seq(flows * 2);
    for (auto& s : seq) s = rng();
    std::vector<NativeParsedPacket> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        NativeParsedPacket& p = out[i];
        const std::size_t f = rng() % flows;
        const bool reply = rng() % 2;
        const std::string a = "10." + std::to_string(f >> 16) + "." + std::to_string((f >> 8) & 255) +
                              "." + std::to_string(f & 255);
        const std::string b = "192.0.2." + std::to_string(f % 250 + 1);
        p.has_eth = p.has_ip = p.has_tcp = true;
        p.ip.src = reply ? b : a;
        p.ip.dst = reply ? a : b;
        p.ip.proto = 6;
        p.tcp.sport = reply ? 443 : 1024 + static_cast<std::int64_t>(f % 60000);
        p.tcp.dport = reply ? 1024 + static_cast<std::int64_t>(f % 60000) : 443;
        // Two draws in three give a pure ACK. The third gives 0 to 1399 payload bytes, and those
        // packets are flagged PSH|ACK (0x18) only when the length is nonzero.
        p.app_len = rng() % 3 ? 0 : rng() % 1400;
        p.tcp.flags = p.app_len ? 0x18 : 0x10;
        p.tcp.win = 64240;
        // Index f*2+reply picks this direction's counter. Advancing it by app_len makes each
        // packet start where the previous one in its direction ended.
        std::uint32_t& s = seq[f * 2 + reply];
        p.tcp.seq = s;
        s += static_cast<std::uint32_t>(p.app_len);
        p.payload.assign(static_cast<std::size_t>(p.app_len), 'x');
        // 54 is 14 Ethernet + 20 IPv4 + 20 TCP bytes, so ip_len adds 40 and trans_len adds 20 to
        // the payload.
        p.wirelen = p.caplen = 54 + p.app_len;
        p.ip_len = 40 + p.app_len;
        p.trans_len = 20 + p.app_len;
    }
    return out;
}

// On Linux, ru_maxrss is the peak resident size in KiB. A difference of two readings shows only
// growth beyond the earlier peak.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t flows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 30000;
    auto packets = make_packets(count, flows);
    ProcessConfig config;
    NativeFlowManager manager;
    ProcessStats stats;
    RawPacket rec;
    std::size_t payload_bytes = 0;
    for (const auto& p : packets) payload_bytes += p.payload.size();
    // Taken after the packets are built, so the later growth leaves out their construction.
    const long rss0 = peak_rss_kib();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& p : packets) {
        // One RawPacket is reused for every call, and only its lengths are set per packet.
        rec.caplen = rec.wirelen = static_cast<std::uint32_t>(p.wirelen);
        track_packet(p, rec, config, manager, stats);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The flows store compact copies, payloads included, and the source
    // records stay: the growth is what storing costs.
    const double grown = double(peak_rss_kib() - rss0) * 1024.0;
    std::printf("packets %zu flows %zu seconds %.3f ns/packet %.0f filtered %lld "
                "bytes/packet %.0f (payload included, %.0f)\n",
                count, manager.total_flow_count(), s, s * 1e9 / static_cast<double>(count),
                static_cast<long long>(stats.packets_filtered), grown / double(count),
                double(payload_bytes) / double(count));
    // _Exit skips stdio's flush, so the report must be flushed here or it can be lost.
    std::fflush(stdout);
    std::_Exit(0);  // the teardown of a million packets is not what is measured
}
