// Threads that serve one file's queue while it is open, then wait to serve the next file; and the
// shared workers that serve files which could not have threads of their own.
#pragma once

#include <chrono>
#include <functional>

namespace vorrel {

/// Process-wide reservoir of worker threads, at most `io_worker_limit` of them in all. A file
/// borrows threads when it starts its workers and gives them back when its worker loop ends; a
/// thread left idle for a few seconds exits. Opening and closing many files therefore does not
/// create and join threads each time. A few threads of the limit are kept for the shared workers.
namespace worker_threads {

/// Runs `job` on an idle thread, or on a new one. Throws std::system_error when no thread can be
/// created: EAGAIN once the process has as many worker threads as the limit allows.
void run(std::function<void()> job);

/// How long an idle thread waits for another file before it exits (2 s unless set at import).
void set_idle_lifetime(std::chrono::milliseconds lifetime);

/// Queues `task` for the shared workers, which run tasks in queueing order, and starts one more
/// (up to a few) when none is idle. Throws std::system_error, with nothing queued, only when no
/// shared worker exists and none can be started.
void run_shared(std::function<void()> task);

}  // namespace worker_threads
}  // namespace vorrel
