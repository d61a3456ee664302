// Keeps I/O threads away from an interpreter that is finalising: once the exit hook has closed the
// gate, completions are dropped natively instead of waiting for a lock that will never come back.
#include "bridge/interpreter_gate.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <nanobind/nanobind.h>

#include "bridge/process_state.h"

namespace vorrel::interpreter_gate {
namespace {
std::atomic<bool> closed{false};
std::atomic<long> inside{0};
std::atomic<long> waiting_unlocked{0};
std::atomic<bool> abandoned{false};     // the exit hook stopped waiting for unlocked waits
std::atomic<long> taking_lock_back{0};  // threads between may_take_lock_back() and the lock

// How long the exit hook lets interpreter threads finish waits they began in the module.
constexpr auto unlocked_wait_limit = std::chrono::seconds(5);
}  // namespace

namespace {
// Threads that were inside the gate at a fork do not exist in the child.
[[maybe_unused]] const bool reset_in_child = (at_fork_in_child([] { inside.store(0); }), true);
}  // namespace

namespace {
// Counts the caller in `counter` unless the gate is closed. Announce first, then check:
// close_and_drain() sets `closed` first, then reads the counters, so with sequentially
// consistent operations one of the two always sees the other.
bool announce(std::atomic<long>& counter) noexcept {
    counter.fetch_add(1);
    if (closed.load()) {
        counter.fetch_sub(1);
        return false;
    }
    return true;
}
}  // namespace

bool enter() noexcept { return announce(inside); }

void leave() noexcept { inside.fetch_sub(1); }

bool is_closed() noexcept { return closed.load(); }

bool begin_unlocked_wait() noexcept { return announce(waiting_unlocked); }

bool may_take_lock_back() noexcept {
    // Same handshake as announce(): close_and_drain() sets `abandoned`, then waits for this count.
    taking_lock_back.fetch_add(1);
    if (abandoned.load()) {
        taking_lock_back.fetch_sub(1);
        return false;
    }
    return true;
}

void end_unlocked_wait() noexcept {
    taking_lock_back.fetch_sub(1);
    waiting_unlocked.fetch_sub(1);
}

bool closing() noexcept { return closed.load(std::memory_order_relaxed); }

void close_and_drain() {
    closed.store(true);
    PyThreadState* saved = PyEval_SaveThread();
    while (inside.load() != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Interpreter threads waiting in the module (a daemon thread closing a file, say) take the
    // interpreter lock back now, before finalisation, which would end them in native frames.
    auto deadline = std::chrono::steady_clock::now() + unlocked_wait_limit;
    while (waiting_unlocked.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The others never take the lock again; those already on their way get it first (it is free
    // while this thread waits), so none can be asking for it once finalisation begins.
    abandoned.store(true);
    while (taking_lock_back.load() != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    PyEval_RestoreThread(saved);
}

}  // namespace vorrel::interpreter_gate
