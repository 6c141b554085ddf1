#pragma once
// The allocator's set-up for the desktop app's start.
//
// A start makes over ten megabytes of small objects (QML types, compiled bindings, items, glyph
// metrics, the first frame's image). With the allocator's defaults each thread's arena grows a page at a
// time and every new page costs a fault, which on virtual machines is a large part of the time to the
// first frame. prepareStartupHeap() gives the process one heap, reserves room for the start in one step
// and asks the kernel to back it with huge pages where it offers them on request; settleStartupHeap()
// returns what the start no longer uses once the window is up. Both do nothing where the C library or the
// kernel lacks the means; nothing else depends on them.
#include <cstddef>

namespace norv::host {

struct StartupHeap {
    bool prepared = false;          // the heap was grown ahead
    const void* advised = nullptr;  // where the stretch the kernel was asked to back with huge pages starts
    std::size_t advisedSize = 0;    // and its size (0: none)
};

// Call first thing in main(), before any thread exists.
StartupHeap prepareStartupHeap();

// Call once the start-up's bulk is done (after the first frame): back to the usual growth and trimming,
// and the heap's free pages go back to the system.
void settleStartupHeap();

} // namespace norv::host
