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

void end_unlocked_wait() noexcept { waiting_unlocked.fetch_sub(1); }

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
    PyEval_RestoreThread(saved);
}

}  // namespace vorrel::interpreter_gate
