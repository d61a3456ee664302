// Threads that serve one file's queue while it is open, then wait to serve the next file.
#pragma once

#include <chrono>
#include <functional>

namespace vorrel {

/// Process-wide reservoir of worker threads. A file borrows threads when it starts its workers
/// and gives them back when its worker loop ends; a thread left idle for a few seconds exits.
/// Opening and closing many files therefore does not create and join threads each time.
namespace worker_threads {

/// Runs `job` on an idle thread, or on a new one. Throws std::system_error when no thread
/// can be created.
void run(std::function<void()> job);

/// How long an idle thread waits for another file before it exits (2 s unless set at import).
void set_idle_lifetime(std::chrono::milliseconds lifetime);

}  // namespace worker_threads
}  // namespace vorrel
