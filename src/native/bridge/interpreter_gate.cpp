// Keeps I/O threads away from an interpreter that is finalising: once the exit hook has closed the
// gate, completions are dropped natively instead of waiting for a lock that will never come back.
#include "bridge/interpreter_gate.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <nanobind/nanobind.h>

#include "core/process_state.h"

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
// Counts the caller in `counter` unless `flag` is set. Announce first, then check:
// close_and_drain() sets the flag first, then reads the counter, so with sequentially
// consistent operations one of the two always sees the other.
bool announce(std::atomic<long>& counter, const std::atomic<bool>& flag) noexcept {
    counter.fetch_add(1);
    if (flag.load()) {
        counter.fetch_sub(1);
        return false;
    }
    return true;
}
}  // namespace

bool enter() noexcept { return announce(inside, closed); }

void leave() noexcept { inside.fetch_sub(1); }

bool is_closed() noexcept { return closed.load(); }

// Still allowed while the exit hook drains: an I/O thread inside the gate may be waiting for the
// interpreter lock that this thread would otherwise hold while it waits for that I/O thread.
bool begin_unlocked_wait() noexcept { return announce(waiting_unlocked, abandoned); }

bool may_take_lock_back() noexcept { return announce(taking_lock_back, abandoned); }

void end_unlocked_wait() noexcept {
    taking_lock_back.fetch_sub(1);
    waiting_unlocked.fetch_sub(1);
}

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
