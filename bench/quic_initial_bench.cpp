// Decryptions per second of a 1200-byte client Initial (the RFC 9001 and
// RFC 9369 appendix A packets), a tampered copy that fails its tag, and the
// QUIC fast parser on the same packet (decryption and CRYPTO frames), on the
// path this process picked (ZELVORIN_PORTABLE_CRYPTO=1 forces the portable
// code); then the portable and the x86 primitives side by side on the
// packet's payload. Rounds interleave every line; each prints its median.
//
//   bench_quic_initial [path/to/shared/vectors] [rounds]   (default, or "":
//   ../shared beside the source tree, else /work/shared; 5 rounds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quic_fast_parser.hpp"
#include "quic/aes128.hpp"
#include "quic/crypto_paths.hpp"
#include "quic/quic_initial.hpp"

namespace {

std::vector<std::uint8_t> unhex(const std::string& hex) {
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

nlohmann::json vectors(const std::string& dir, const char* file) {
    std::ifstream in(dir + "/" + file);
    if (!in) {
        std::fprintf(stderr, "cannot open %s/%s\n", dir.c_str(), file);
        std::exit(2);
    }
    return nlohmann::json::parse(in);
}

// Runs fn repeatedly for about a third of a second; returns calls per second.
double rate(const std::function<bool()>& fn) {
    using clock = std::chrono::steady_clock;
    std::size_t calls = 0, ok = 0;
    const auto start = clock::now();
    auto now = start;
    while (now - start < std::chrono::milliseconds(300)) {
        for (int i = 0; i < 100; ++i) ok += fn();
        calls += 100;
        now = clock::now();
    }
    if (ok != 0 && ok != calls) std::fprintf(stderr, "inconsistent results\n");
    return calls / std::chrono::duration<double>(now - start).count();
}

struct Line {
    std::string what;
    std::function<bool()> fn;
    std::vector<double> rates;
    double median() {
        std::sort(rates.begin(), rates.end());
        return rates[rates.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool given = argc > 1 && argv[1][0] != '\0';
    std::string dir = given ? argv[1] : std::string(ZELVORIN_SOURCE_DIR) + "/../shared/vectors";
    if (!given && !std::ifstream(dir + "/quic_v1_initial.json")) dir = "/work/shared/vectors";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const auto v1_json = vectors(dir, "quic_v1_initial.json");
    const auto v1 = unhex(v1_json["client_initial"]["protected_packet_hex"]);
    const auto v2 = unhex(vectors(dir, "quic_v2_initial.json")["client_initial"]["protected_packet_hex"]);
    auto tampered = v1;
    tampered.back() ^= 1;

    // The payload of the v1 packet with its keys, for the primitives alone.
    const auto& derived = v1_json["client_initial"]["derived"];
    const auto key = unhex(v1_json["client"]["key_hex"]), nonce = unhex(derived["nonce_hex"]);
    const auto aad = unhex(derived["aad_hex"]);
    const std::vector<std::uint8_t> ct(v1.begin() + aad.size(), v1.end() - 16), tag(v1.end() - 16, v1.end());
    std::vector<std::uint8_t> out(ct.size());
    std::uint8_t h[16], s[16];
    const std::uint8_t zero[16] = {};
    aes128_encrypt_block(key.data(), zero, h);
    std::uint32_t state[8] = {};
    const std::vector<std::uint8_t> fourteen_blocks(14 * 64, 0x5a);  // what one key schedule compresses

    std::vector<Line> lines = {
        {"decrypt_quic_initial, v1 client Initial", [&] { return decrypt_quic_initial(v1.data(), v1.size()).success; }, {}},
        {"decrypt_quic_initial, v2 client Initial", [&] { return decrypt_quic_initial(v2.data(), v2.size()).success; }, {}},
        {"decrypt_quic_initial, tag mismatch",
         [&] { return decrypt_quic_initial(tampered.data(), tampered.size()).success; }, {}},
        {"fast_parse_quic, v1 client Initial",
         [&] {
             NativeParsedPacket pkt;
             fast_parse_quic(v1.data(), v1.size(), v1.size(), pkt);
             return !pkt.quic.crypto_fragments.empty();
         }, {}},
    };
    struct Primitive {
        const char* what;
        bool has_x86;  // the CPU has the instructions
        std::function<bool()> portable, x86;
    };
    std::vector<Primitive> primitives = {
        {"AES-128-GCM decrypt, 1162-byte payload", crypto_paths::cpu_has_aes_clmul(),
         [&] {
             return crypto_paths::aes128_gcm_decrypt_portable(key.data(), nonce.data(), aad.data(), aad.size(), ct.data(),
                                                              ct.size(), tag.data(), out.data());
         },
#ifdef ZELVORIN_X86_CRYPTO
         [&] {
             return crypto_paths::aes128_gcm_decrypt_x86(key.data(), nonce.data(), aad.data(), aad.size(), ct.data(),
                                                         ct.size(), tag.data(), out.data());
         }
#else
         nullptr
#endif
        },
        {"GHASH, 1162-byte payload", crypto_paths::cpu_has_aes_clmul(),
         [&] { return crypto_paths::ghash_portable(h, aad.data(), aad.size(), ct.data(), ct.size(), s), true; },
#ifdef ZELVORIN_X86_CRYPTO
         [&] { return crypto_paths::ghash_x86(h, aad.data(), aad.size(), ct.data(), ct.size(), s), true; }
#else
         nullptr
#endif
        },
        {"SHA-256, 14 blocks (one key schedule)", crypto_paths::cpu_has_sha(),
         [&] { return crypto_paths::sha256_blocks_portable(state, fourteen_blocks.data(), 14), true; },
#ifdef ZELVORIN_X86_CRYPTO
         [&] { return crypto_paths::sha256_blocks_x86(state, fourteen_blocks.data(), 14), true; }
#else
         nullptr
#endif
        },
    };
    for (const auto& p : primitives) {
        lines.push_back({std::string(p.what) + ", portable", p.portable, {}});
        if (p.has_x86) lines.push_back({std::string(p.what) + ", x86", p.x86, {}});
    }

    for (int r = 0; r < rounds; ++r)
        for (auto& l : lines) l.rates.push_back(rate(l.fn));

    std::printf("path: %s; %d rounds, medians\n", crypto_paths::use_aes_clmul() ? "x86" : "portable", rounds);
    for (auto& l : lines) std::printf("%-52s %10.0f /s  %8.2f us each\n", l.what.c_str(), l.median(), 1e6 / l.median());
    return 0;
}
