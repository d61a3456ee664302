// Process-wide native state that must start afresh in the child of os.fork().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vorrel {

/// Counts the forks this process descends from: objects made before a fork see a different value
/// in the child and know that the threads and rings they relied on are not there.
uint64_t fork_count() noexcept;

/// Runs `reset` in the child of every later fork, before Python code runs there. Only the forking
/// thread exists in the child, so locks and threads of the parent's state cannot be trusted.
void at_fork_in_child(void (*reset)()) noexcept;

/// A process-wide T made on first use and never destroyed (threads may use it while the process
/// exits). A forked child gets a fresh T; the parent's copy is abandoned as it stands.
template <typename T>
T& per_process() {
    static std::atomic<T*> current{nullptr};
    static std::once_flag once;
    std::call_once(once, [] {
        current.store(new T());
        at_fork_in_child([] { current.store(new T()); });
    });
    return *current.load();
}

}  // namespace vorrel
