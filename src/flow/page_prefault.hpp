// Faults a fresh block's pages in with one call instead of one fault a
// page, where the kernel can (Linux 5.14 on); elsewhere the pages fault in
// as they are written. A header of its own, so that the benchmarks' plain
// loops fault their blocks in exactly as the packet blocks are.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

inline void prefault_pages(std::uint8_t* block, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (size < 16 * page) return;  // a small block's few faults cost less than the call
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(page - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)size;
#endif
}
