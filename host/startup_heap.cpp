#include "host/startup_heap.h"

#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace norv::host {

namespace {
[[maybe_unused]] constexpr std::size_t kReserve = std::size_t{32} << 20;       // room for the whole start
[[maybe_unused]] constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20; // x86-64 and aarch64 (4 KiB base pages)
// The first frame's image (width × height × 4 bytes) and other large buffers come from the heap too.
[[maybe_unused]] constexpr int kMmapThreshold = 8 << 20;
[[maybe_unused]] constexpr int kDefaultTopPad = 128 << 10;
[[maybe_unused]] constexpr int kDefaultTrimThreshold = 128 << 10;
// More than the allocator writes just after a block it hands out (the next chunk's header).
[[maybe_unused]] constexpr std::uintptr_t kBookkeeping = 64;
// Kept for the process's life (see prepareStartupHeap); volatile, so that the allocation is not dropped
// as unused.
[[maybe_unused]] void* volatile leadingRoom = nullptr;
} // namespace

StartupHeap prepareStartupHeap() {
    StartupHeap result;
#if defined(__GLIBC__)
    // One arena: worker threads (the QML loader, the font scan) allocate from the heap prepared here
    // instead of growing arenas of their own a page at a time.
    mallopt(M_ARENA_MAX, 1);
    // Every growth of the heap adds this much room; the first one happens right here.
    mallopt(M_TOP_PAD, static_cast<int>(kReserve));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kReserve));
    // The blocks below must come from the heap itself, not from mappings of their own.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * kHugePage));
    const auto start = reinterpret_cast<std::uintptr_t>(sbrk(0));
    void* block = std::malloc(kHugePage);
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    if (!block || end < start + kReserve) {
        std::free(block);
    } else {
        result.prepared = true;
        const auto first = reinterpret_cast<std::uintptr_t>(block);
        // From the first huge page after the block: growing the heap already wrote the rest's bookkeeping
        // just after it, and a huge page is only made for a range that no fault has touched yet.
        const std::uintptr_t from = (first + kHugePage + kBookkeeping + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t to = end & ~(kHugePage - 1);
        if (to > from && madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) == 0) {
            result.advised = reinterpret_cast<const void*>(from);
            result.advisedSize = to - from;
        }
        std::free(block); // back to the heap's top, which the trim threshold above keeps
        // The room before the first huge page is taken once and never touched, so the start's objects
        // begin on huge pages instead of faulting in the small pages before them one by one.
        if (result.advisedSize > 0 && from - first > kBookkeeping)
            leadingRoom = std::malloc(from - first - kBookkeeping / 2); // its header and the next one's fit before `from`
    }
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
    return result;
}

void settleStartupHeap() {
#if defined(__GLIBC__)
    mallopt(M_TOP_PAD, kDefaultTopPad);
    mallopt(M_TRIM_THRESHOLD, kDefaultTrimThreshold);
    malloc_trim(0);
#endif
}

} // namespace norv::host
