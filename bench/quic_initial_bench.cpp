// Decryptions per second of a 1200-byte client Initial (the RFC 9001 and
// RFC 9369 appendix A packets), a tampered copy that fails its tag, and the
// QUIC fast parser on the same packet (decryption and CRYPTO frames).
//
//   bench_quic_initial [path/to/shared/vectors]   (default: ../shared beside the
//   source tree, else /work/shared)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quic_fast_parser.hpp"
#include "quic/quic_initial.hpp"

namespace {

std::vector<std::uint8_t> client_initial(const std::string& dir, const char* file) {
    std::ifstream in(dir + "/" + file);
    if (!in) {
        std::fprintf(stderr, "cannot open %s/%s\n", dir.c_str(), file);
        std::exit(2);
    }
    const std::string hex = nlohmann::json::parse(in)["client_initial"]["protected_packet_hex"];
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Runs fn repeatedly for about a second; returns calls per second.
double rate(const std::function<bool()>& fn) {
    using clock = std::chrono::steady_clock;
    std::size_t calls = 0, ok = 0;
    const auto start = clock::now();
    auto now = start;
    while (now - start < std::chrono::seconds(1)) {
        for (int i = 0; i < 100; ++i) ok += fn();
        calls += 100;
        now = clock::now();
    }
    if (ok != 0 && ok != calls) std::fprintf(stderr, "inconsistent results\n");
    return calls / std::chrono::duration<double>(now - start).count();
}

void report(const char* what, double per_second) {
    std::printf("%-44s %10.0f /s  %8.2f us each\n", what, per_second, 1e6 / per_second);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : std::string(ZELVORIN_SOURCE_DIR) + "/../shared/vectors";
    if (argc == 1 && !std::ifstream(dir + "/quic_v1_initial.json")) dir = "/work/shared/vectors";
    const auto v1 = client_initial(dir, "quic_v1_initial.json");
    const auto v2 = client_initial(dir, "quic_v2_initial.json");
    auto tampered = v1;
    tampered.back() ^= 1;

    report("decrypt_quic_initial, v1 client Initial", rate([&] { return decrypt_quic_initial(v1.data(), v1.size()).success; }));
    report("decrypt_quic_initial, v2 client Initial", rate([&] { return decrypt_quic_initial(v2.data(), v2.size()).success; }));
    report("decrypt_quic_initial, tag mismatch", rate([&] { return decrypt_quic_initial(tampered.data(), tampered.size()).success; }));
    report("fast_parse_quic, v1 client Initial", rate([&] {
        NativeParsedPacket pkt;
        fast_parse_quic(v1.data(), v1.size(), v1.size(), pkt);
        return !pkt.quic.crypto_fragments.empty();
    }));
    return 0;
}
