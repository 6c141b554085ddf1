// The allocator's start-up set-up, each case in a child process of its own (the set-up is for a fresh
// process, and it changes the allocator for the rest of the process's life).
#include "host/startup_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NORV_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORV_OWN_ALLOCATOR 1
#endif

namespace {

using norv::host::prepareStartupHeap;
using norv::host::settleStartupHeap;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    std::_Exit(1);
}

// Pages of [from, from + size) that are in memory, from /proc/self/pagemap (bit 63: present). Reads into
// a buffer on the stack: an allocation here would itself land in the stretch being looked at.
std::size_t presentPages(std::uintptr_t from, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const int fd = open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0) fail("cannot read /proc/self/pagemap");
    std::size_t present = 0;
    std::uint64_t entries[512];
    for (std::uintptr_t at = from; at < from + size; at += 512 * page) {
        const std::size_t count = std::min<std::size_t>(512, (from + size - at) / page);
        const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint64_t));
        if (pread(fd, entries, static_cast<std::size_t>(bytes), static_cast<off_t>(at / page * sizeof(std::uint64_t))) != bytes)
            fail("short read of pagemap");
        for (std::size_t i = 0; i < count; ++i)
            present += (entries[i] >> 63) & 1u;
    }
    close(fd);
    return present;
}

struct Mapping {
    std::uintptr_t from = 0, to = 0;
    bool hugeAdvised = false;
    std::size_t rssKib = 0;
};

// The heap's mappings, from /proc/self/smaps.
std::vector<Mapping> heapMappings() {
    std::ifstream smaps("/proc/self/smaps");
    std::vector<Mapping> heap;
    std::string line;
    bool inHeap = false;
    while (std::getline(smaps, line)) {
        const auto dash = line.find('-');
        if (dash != std::string::npos && dash < 17 && line.find(' ') > dash) {
            inHeap = line.find("[heap]") != std::string::npos;
            if (inHeap) {
                Mapping m;
                m.from = std::stoull(line.substr(0, dash), nullptr, 16);
                m.to = std::stoull(line.substr(dash + 1, line.find(' ') - dash - 1), nullptr, 16);
                heap.push_back(m);
            }
        } else if (inHeap && line.rfind("Rss:", 0) == 0) {
            heap.back().rssKib = std::stoull(line.substr(4));
        } else if (inHeap && line.rfind("VmFlags:", 0) == 0) {
            heap.back().hugeAdvised = line.find(" hg") != std::string::npos;
        }
    }
    return heap;
}

std::size_t heapRssKib() {
    std::size_t total = 0;
    for (const Mapping& m : heapMappings())
        total += m.rssKib;
    return total;
}

bool kernelHasHugePages() {
    std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    return enabled.good();
}

} // namespace

class StartupHeap : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(NORV_OWN_ALLOCATOR)
        GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#elif !defined(__GLIBC__)
        GTEST_SKIP() << "the set-up is for the GNU C library's allocator";
#endif
    }
};

// The heap is grown once, the huge-page stretch is untouched when it is advised (a touched page would
// keep small pages for its whole 2 MiB), and the start's small objects land in it.
TEST_F(StartupHeap, SmallObjectsOfTheStartLandInOneUntouchedAdvisedStretch) {
    EXPECT_EXIT(
        {
            const auto heap = prepareStartupHeap();
            // First, before this test allocates anything itself (which would land in the stretch).
            const auto from = reinterpret_cast<std::uintptr_t>(heap.advised);
            const std::size_t present = heap.advisedSize > 0 ? presentPages(from, heap.advisedSize) : 0;
            if (!heap.prepared) fail("the heap was not grown ahead");
            if (!kernelHasHugePages()) std::_Exit(0); // nothing to advise on this kernel
            if (heap.advisedSize < (std::size_t{16} << 20)) fail("advised stretch too small: " + std::to_string(heap.advisedSize));
            if (from % (std::uintptr_t{2} << 20) != 0) fail("advised stretch not aligned to a huge page");
            if (present != 0) fail(std::to_string(present) + " pages of the stretch were touched before it was advised");
            bool advisedMapping = false;
            for (const Mapping& m : heapMappings())
                advisedMapping = advisedMapping || (m.hugeAdvised && m.from == from && m.to - m.from == heap.advisedSize);
            if (!advisedMapping) fail("no heap mapping carries the huge-page advice");

            std::vector<void*> objects;
            for (int i = 0; i < 4000; ++i) {
                objects.push_back(std::malloc(48 + (i % 7) * 40));
                std::memset(objects.back(), 0x5a, 48);
            }
            const auto end = from + heap.advisedSize;
            int outside = 0;
            for (void* p : objects)
                outside += (reinterpret_cast<std::uintptr_t>(p) < from || reinterpret_cast<std::uintptr_t>(p) >= end) ? 1 : 0;
            if (outside > 100) fail(std::to_string(outside) + " of 4000 small objects outside the stretch");
            for (void* p : objects)
                std::free(p);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Until the start settles, freed memory stays with the process for the next allocations; settling gives
// it back.
TEST_F(StartupHeap, SettlingGivesTheStartsFreedMemoryBack) {
    EXPECT_EXIT(
        {
            prepareStartupHeap();
            std::vector<void*> objects;
            for (int i = 0; i < 24 * 1024; ++i) {
                objects.push_back(std::malloc(1000));
                std::memset(objects.back(), 0x33, 1000);
            }
            const std::size_t used = heapRssKib();
            for (void* p : objects)
                std::free(p);
            const std::size_t freed = heapRssKib();
            if (freed + 4096 < used) fail("memory was given back before the start settled");
            settleStartupHeap();
            const std::size_t settled = heapRssKib();
            if (settled + 16 * 1024 > used)
                fail("settling gave back too little: " + std::to_string(used) + " KiB -> " + std::to_string(settled) + " KiB");
            // The allocator still works as usual afterwards.
            void* after = std::malloc(1 << 20);
            if (!after) fail("allocation after settling failed");
            std::memset(after, 1, 1 << 20);
            std::free(after);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
