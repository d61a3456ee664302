// The fork handler that resets process-wide native state in the child.
#include "core/process_state.h"

#include <pthread.h>

namespace vorrel {
namespace {

constexpr int max_resets = 32;
std::atomic<uint64_t> forks{0};
void (*resets[max_resets])() = {};
std::atomic<int> reset_count{0};

// Runs in the child after each fork: counts it, then calls the registered resets in registration
// order, skipping a slot that was claimed but not yet filled.
void in_child() {
    forks.fetch_add(1);
    int n = reset_count.load();
    for (int i = 0; i < n && i < max_resets; ++i)
        if (resets[i])
            resets[i]();
}

}  // namespace

uint64_t fork_count() noexcept { return forks.load(std::memory_order_relaxed); }

void at_fork_in_child(void (*reset)()) noexcept {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, in_child); });
    int slot = reset_count.load();
    // Claims the next slot atomically; a failed exchange reloads `slot`. Once 32 are claimed,
    // `slot` stays 32 and the reset is not stored.
    while (slot < max_resets && !reset_count.compare_exchange_weak(slot, slot + 1)) {
    }
    if (slot < max_resets)
        resets[slot] = reset;
}

}  // namespace vorrel
