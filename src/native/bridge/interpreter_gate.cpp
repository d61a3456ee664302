// Keeps I/O threads away from an interpreter that is finalising: once the exit hook has closed the
// gate, completions are dropped natively instead of waiting for a lock that will never come back.
#include "bridge/interpreter_gate.h"
#include "bridge/interpreter_lock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <nanobind/nanobind.h>

#include "bridge/process_state.h"

namespace vorrel::interpreter_gate {
namespace {
std::atomic<bool> closed{false};
std::atomic<long> inside{0};
}  // namespace

namespace {
// Threads that were inside the gate at a fork do not exist in the child.
[[maybe_unused]] const bool reset_in_child = (at_fork_in_child([] { inside.store(0); }), true);
}  // namespace

bool enter() noexcept {
    // Announce first, then check: close_and_drain() sets `closed` first, then reads `inside`,
    // so with sequentially consistent operations one of the two always sees the other.
    inside.fetch_add(1);
    if (closed.load()) {
        inside.fetch_sub(1);
        return false;
    }
    return true;
}

void leave() noexcept { inside.fetch_sub(1); }

void close_and_drain() {
    closed.store(true);
    InterpreterUnlocked unlocked;
    while (inside.load() != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace vorrel::interpreter_gate
