// Threads that serve one file's queue while it is open, then wait to serve the next file; and the
// shared workers that serve files which could not have threads of their own.
#pragma once

#include <chrono>
#include <functional>

namespace vorrel {

/// Process-wide reservoir of worker threads, at most `io_worker_limit` of them in all. A file
/// sets threads aside when it starts its workers, wakes them as its queue needs them, and gives
/// them back when it closes (a started one when its worker loop ends); a thread left idle for a
/// few seconds exits. Opening and closing many files therefore does not
/// create and join threads each time. A few threads of the limit are kept for the shared workers.
namespace worker_threads {

/// A thread set aside for one file: it exists and counts towards the limit, but sleeps until
/// the file gives it a job, so a file that never needs it costs no wake-up.
struct Slot;

/// Sets aside an idle thread, or a new one. Throws std::system_error when no thread can be
/// created: EAGAIN once the process has as many worker threads as the limit allows.
Slot* reserve();

/// Wakes a thread that reserve() set aside to run `job`; once `job` returns, the thread is idle
/// again (the slot is no longer the caller's).
void start(Slot* slot, std::function<void()> job);

/// Gives back a thread set aside and never started, without waking it.
void give_back(Slot* slot);

/// How long an idle thread waits for another file before it exits (2 s unless set at import).
void set_idle_lifetime(std::chrono::milliseconds lifetime);

/// Queues `task` for the shared workers, which run tasks in queueing order, and starts one more
/// when none is idle: up to twice the processors, at least 4, at most 16 (and half the limit). Throws std::system_error, with nothing queued, only when no
/// shared worker exists and none can be started. A task not `urgent` is expected to be quick (a
/// system call that does not wait for a device or a peer): it wakes no other worker while the
/// ones on their way have only a few tasks each to take.
void run_shared(std::function<void()> task, bool urgent = true);

}  // namespace worker_threads
}  // namespace vorrel
