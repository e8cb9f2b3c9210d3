// The watched mappings live in a table of fixed-size chunks that only grows
// (never freed, so the handler can walk it at any moment). The handler takes
// no lock and allocates nothing: each slot is a small seqlock, odd while it
// describes a live mapping; watch and unwatch change slots under a mutex.
#include "capture/mapping_guard.hpp"

#include <cerrno>
#include <cstdint>
#include <mutex>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

struct MappingGuard::Slot {
    std::atomic<std::uint64_t> seq{0};  // odd: begin/end describe a live mapping
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> shrunk{false};
};

namespace {

using Slot = MappingGuard::Slot;

constexpr std::size_t kChunkSlots = 64;

struct Chunk {
    Slot slots[kChunkSlots];
    std::atomic<Chunk*> next{nullptr};
};
// The handler may only touch what is free of locks.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uintptr_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free && std::atomic<Chunk*>::is_always_lock_free);

Chunk g_first;
std::mutex g_mutex;
std::uintptr_t g_page = 4096;         // set before the handler is installed
struct sigaction g_previous {};       // what SIGBUS did before the handler
bool g_installed = false;

// True when the fault is inside a watched mapping, which from the fault page
// on now reads as zeros.
bool patch_fault(std::uintptr_t addr) noexcept {
    for (Chunk* c = &g_first; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
        for (Slot& s : c->slots) {
            const std::uint64_t seq = s.seq.load(std::memory_order_acquire);
            if ((seq & 1) == 0) continue;
            const std::uintptr_t begin = s.begin.load(std::memory_order_relaxed);
            const std::uintptr_t end = s.end.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (s.seq.load(std::memory_order_relaxed) != seq || addr < begin || addr >= end) continue;
            const std::uintptr_t page = addr & ~(g_page - 1);
            void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros == MAP_FAILED) return false;
            s.shrunk.store(true, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

// Not ours: do what would have happened without us. A kernel fault that
// returns unhandled faults again at once, now under the restored action.
void pass_on(int sig, siginfo_t* info, void* context) noexcept {
    const bool fault = info != nullptr && info->si_code > 0;
    if (g_previous.sa_flags & SA_SIGINFO) {
        g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler == SIG_IGN) {
        if (fault) ::sigaction(sig, &g_previous, nullptr);  // an ignored fault is fatal anyway
    } else if (g_previous.sa_handler == SIG_DFL) {
        ::sigaction(sig, &g_previous, nullptr);
        if (!fault) ::raise(sig);  // delivered when this handler returns
    } else {
        g_previous.sa_handler(sig);
    }
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // Only the kernel's own reports carry a fault address; kill() and its
    // kin (si_code <= 0) are never a cut mapping.
    const bool ours = info != nullptr && info->si_code > 0 &&
                      patch_fault(reinterpret_cast<std::uintptr_t>(info->si_addr));
    errno = saved_errno;
    if (!ours) pass_on(sig, info, context);
}

// Installs the handler unless it is in place. A handler someone set on top
// of ours after we installed is left alone: it may pass faults on to ours,
// and replacing it could make the two call each other forever. The default
// or ignore action in our place means ours was removed (by whoever was
// before us, restoring itself), so it goes back.
void install_locked() noexcept {
    struct sigaction current {};
    if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigbus) return;
    const bool plain = !(current.sa_flags & SA_SIGINFO) &&
                       (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN);
    if (g_installed && !plain) return;
    if (!g_installed) g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    g_previous = current;
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (::sigaction(SIGBUS, &action, nullptr) == 0) g_installed = true;
}

Slot& free_slot_locked() {
    Chunk* c = &g_first;
    for (;;) {
        for (Slot& s : c->slots)
            if ((s.seq.load(std::memory_order_relaxed) & 1) == 0) return s;
        Chunk* next = c->next.load(std::memory_order_relaxed);
        if (next == nullptr) {
            next = new Chunk;
            c->next.store(next, std::memory_order_release);
        }
        c = next;
    }
}

}  // namespace

void MappingGuard::watch(const void* begin, std::size_t size) {
    unwatch();
    const std::lock_guard<std::mutex> lock(g_mutex);
    Slot& s = free_slot_locked();
    install_locked();
    // Seqlock write: the fence keeps the new bounds from being seen under the
    // slot's previous odd number.
    std::atomic_thread_fence(std::memory_order_release);
    const auto b = reinterpret_cast<std::uintptr_t>(begin);
    s.begin.store(b, std::memory_order_relaxed);
    s.end.store(b + size, std::memory_order_relaxed);
    s.shrunk.store(false, std::memory_order_relaxed);
    s.seq.store(s.seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    slot_ = &s;
    flag_ = &s.shrunk;
}

void MappingGuard::unwatch() noexcept {
    if (slot_ == nullptr) return;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        slot_->seq.store(slot_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    slot_ = nullptr;
    flag_ = nullptr;
}
