/*
 * Keeps one process-wide loop pointer; the release store pairs with the acquire loads, so a thread
 * that sees a loop also sees the writes made before it was installed.
 */
#include "base/Loop.h"

#include <atomic>
#include <cstdlib>
#include <cstdio>

namespace base {

namespace {
std::atomic<Loop*> currentLoop{nullptr};
}

Loop& mainLoop() {
    Loop* loop = currentLoop.load(std::memory_order_acquire);
    if (!loop) {
        std::fputs("base::mainLoop() used before a loop was installed\n", stderr);
        std::abort();
    }
    return *loop;
}

Loop* tryMainLoop() { return currentLoop.load(std::memory_order_acquire); }

void setMainLoop(Loop* loop) { currentLoop.store(loop, std::memory_order_release); }

}  // namespace base
