#include "quic/crypto_paths.hpp"

#include <cstdlib>
#include <cstring>

#ifdef ZELVORIN_X86_CRYPTO
#include <cpuid.h>
#endif

namespace crypto_paths {

namespace {

struct Choice {
    bool aes_clmul = false;
    bool sha = false;
};

// The one environment variable the module reads: it lets the tests and the
// benchmarks run the portable code on a CPU that has the instructions.
bool portable_forced() {
    const char* v = std::getenv("ZELVORIN_PORTABLE_CRYPTO");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

const Choice& choice() {
    static const Choice c = [] {
        if (portable_forced()) return Choice{};
        return Choice{cpu_has_aes_clmul(), cpu_has_sha()};
    }();
    return c;
}

}  // namespace

bool cpu_has_aes_clmul() {
#ifdef ZELVORIN_X86_CRYPTO
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

bool cpu_has_sha() {
#ifdef ZELVORIN_X86_CRYPTO
    // CPUID leaf 7 itself: the __builtin_cpu_supports of older clang knows
    // no "sha", and the fuzz build is compiled with clang.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || (ebx & bit_SHA) == 0) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

bool use_aes_clmul() { return choice().aes_clmul; }
bool use_sha() { return choice().sha; }

}  // namespace crypto_paths
