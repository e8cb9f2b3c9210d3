// Keeps a capture that is cut short while mapped (log rotation, truncation by
// another program) from killing the process. Touching a page of a file
// mapping that lies wholly past the file's new end raises SIGBUS; a
// process-wide handler, installed when the first mapping is watched, looks
// the fault address up among the watched mappings, puts zero pages in place
// of the rest of that mapping and marks it shrunk, so the read that faulted
// resumes on zeros (which every decoder handles) and the reader can fail
// cleanly at its next check. A fault anywhere else goes on to the handler
// that was installed before, or to the default action.
#pragma once

#include <atomic>
#include <cstddef>

class MappingGuard {
public:
    MappingGuard() = default;
    ~MappingGuard() { unwatch(); }
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;

    // Watches [begin, begin + size) until unwatch. May throw std::bad_alloc
    // (the table of watched mappings grows outside the handler).
    void watch(const void* begin, std::size_t size);
    // Call before the mapping is removed, so that a later mapping at the same
    // address is not taken for this one.
    void unwatch() noexcept;

    // One relaxed load: cheap enough for every record.
    bool shrunk() const noexcept { return flag_ != nullptr && flag_->load(std::memory_order_relaxed); }

    struct Slot;  // an entry of the process-wide table (defined with it)

private:
    Slot* slot_ = nullptr;
    const std::atomic<bool>* flag_ = nullptr;
};
