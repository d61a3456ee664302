// The thread-pool backend: per-file worker threads running positional reads and writes, and reads
// of what the page cache holds served on the loop's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/io_backend.h"
#include "backend/worker_threads.h"

namespace vorrel {

class ThreadIOBackend final : public IOBackendBase {
public:
    using IOBackendBase::IOBackendBase;
    /// A descriptor the Python layer opened: served by the shared workers (a program may open
    /// hundreds of these at once), unless it is a stream, whose transfers may wait for a peer
    /// indefinitely and so keep threads of their own.
    explicit ThreadIOBackend(const AdoptedDescriptor& descriptor);
    ~ThreadIOBackend() override;

    void close_impl() override;

protected:
    void ensure_io_ready() override;
    void start_flush(PendingOp* op) override;
    void start_transfer(PendingOp* op, bool ordered) override;
    void start_released_write(PendingOp* op) override { submit_transfer(op, true, false); }

private:
    using Task = std::function<void()>;
    struct QueuedTask {
        Task run;
        bool urgent;  // may take long (a read the page cache could not serve, an fsync)
    };

    void start_workers();
    void stop_workers();
    void worker_loop();
    /// Queues a task for the file's workers. An `urgent` one wakes an idle worker whenever there
    /// is one; another only when more tasks wait than workers are on their way to the queue, so
    /// that a worker that keeps up takes task after task without a wake-up each.
    void submit(Task task, bool urgent);
    void submit_shared(Task task, bool urgent);
    /// Runs one read or write to completion on a worker: continues short transfers until the
    /// range is done, end of file, or an error.
    void run_transfer(PendingOp* op, bool is_write);
    /// Hands a transfer to the workers; an ordered one runs after every ordered transfer
    /// submitted before it has finished.
    void submit_transfer(PendingOp* op, bool is_write, bool ordered);
    /// On the loop's thread: reads what the page cache holds of the op's range without blocking
    /// (RWF_NOWAIT) and completes the op when that is all of it. False when a worker has to do
    /// the rest, which continues from what was read here.
    bool read_cached(PendingOp* op);
    /// Runs ordered transfers one after the other on this worker until none is left.
    void run_ordered(PendingOp* op, bool is_write);
    /// Waits until a stream can be read (or written) without blocking; false once the file is
    /// closing, so that a worker never stays blocked on a pipe that nobody feeds.
    bool wait_for_stream(bool is_write) noexcept;
    /// The threads a file may have: the configured count, or twice the processors (at most 16).
    static uint32_t configured_worker_count();

    std::atomic<bool> workers_started_{false};
    uint32_t worker_count_ = configured_worker_count();
    std::mutex start_mutex_;  // serialises starting the workers
    std::mutex queue_mutex_;  // guards tasks_, stopping_, the worker counts, parked_ and shared_pending_
    std::deque<QueuedTask> tasks_;
    std::condition_variable queue_cv_;
    std::condition_variable workers_done_cv_;
    bool stopping_ = false;
    uint32_t active_workers_ = 0;  // threads currently running worker_loop for this file
    // Threads set aside for this file and not woken yet; submit() starts them as needed.
    std::vector<worker_threads::Slot*> parked_;
    uint32_t waiting_workers_ = 0;  // of those, the ones asleep on queue_cv_
    uint32_t wakes_pending_ = 0;    // notifications sent that no worker has woken up from yet
    // Appends, and every transfer of a stream, run in issue order: one worker at a time takes
    // them from here. queue_mutex_ guards both.
    std::deque<std::pair<PendingOp*, bool>> ordered_;
    bool ordered_running_ = false;
    // An adopted file, or no thread of its own could be had (the process-wide limit, or
    // refused): the file's tasks go to the shared workers, which run them in order.
    bool shared_mode_ = false;
    // Whether reads try the page cache on the loop's thread first: unknown until the first read,
    // then off for good when the file bypasses the cache (O_DIRECT, where a read waits for the
    // device) or the kernel cannot read it without blocking. Interpreter lock.
    enum class CachedReads : uint8_t { unknown, on, off };
    CachedReads cached_reads_ = CachedReads::unknown;
    uint32_t shared_pending_ = 0;  // tasks of this file queued on or run by the shared workers
};

}  // namespace vorrel
