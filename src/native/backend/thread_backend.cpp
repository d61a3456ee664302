// Worker threads, the task queue, and the thread-pool backend's read, write, flush and close.
#include "backend/thread_backend.h"
#include "bridge/interpreter_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <tuple>
#include <vector>

#include "backend/worker_threads.h"
#include "bridge/loop_dispatcher.h"
#include "bridge/os_error.h"
#include "core/process_state.h"
#include "bridge/py_globals.h"
#include "core/config.h"
#include "core/transfer_limit.h"

namespace nb = nanobind;

namespace vorrel {
namespace {

// Queued writes a worker on its way is trusted with before another one is woken: a buffered
// write takes a worker a few microseconds, less than the loop takes to issue one.
constexpr size_t quick_tasks_per_worker = 8;

// The largest read served from the page cache on the loop's thread: a copy that takes the loop
// a few tens of microseconds at most. Larger ones are copied by a worker.
constexpr uint64_t max_cached_read = 1 << 20;

}  // namespace

uint32_t ThreadIOBackend::configured_worker_count() {
    if (uint32_t count = config_read(&GlobalConfig::io_worker_count))
        return count;
    unsigned hardware = std::thread::hardware_concurrency();
    return std::min<uint32_t>(16, 2 * std::max(1u, hardware));
}

ThreadIOBackend::ThreadIOBackend(const AdoptedDescriptor& descriptor) : IOBackendBase(descriptor) {
    if (file_kind != FileKind::positionless) {
        shared_mode_ = true;
        workers_started_.store(true, std::memory_order_relaxed);  // nothing to set aside
    }
}

ThreadIOBackend::~ThreadIOBackend() {
    close_impl();
    stop_workers();  // workers started by an operation on an already closed file
}

void ThreadIOBackend::ensure_io_ready() {
    if (workers_started_.load(std::memory_order_acquire))
        return;
    InterpreterUnlocked unlocked;  // other interpreter threads run while threads start
    try {
        start_workers();
    } catch (const std::system_error& e) {
        throw BindError(e.code().value(), "Failed to start an I/O thread");
    }
}

void ThreadIOBackend::start_workers() {
    std::lock_guard guard(start_mutex_);
    if (workers_started_.load())
        return;
    // The threads are set aside now and woken as the queue needs them: a file whose reads the
    // page cache serves on the loop's thread may never wake one.
    bool own_workers = false;
    for (uint32_t i = 0; i < worker_count_; ++i) {
        worker_threads::Slot* slot;
        try {
            slot = worker_threads::reserve();
        } catch (const std::system_error&) {
            break;  // the threads set aside serve the file
        }
        std::unique_lock queue_guard(queue_mutex_);
        if (stopping_) {
            queue_guard.unlock();
            worker_threads::give_back(slot);  // closed meanwhile: nothing will ever be queued
            own_workers = true;
            break;
        }
        parked_.push_back(slot);
        own_workers = true;
    }
    if (!own_workers) {
        std::lock_guard queue_guard(queue_mutex_);
        own_workers = stopping_;
    }
    if (!own_workers) {
        // Served by the shared workers; at least one must exist, or the start is retried by the
        // next operation (this throws std::system_error).
        worker_threads::run_shared([] {});
        shared_mode_ = true;
    }
    workers_started_.store(true, std::memory_order_release);
}

void ThreadIOBackend::stop_workers() {
    if (inherited())
        return;  // the workers were threads of the parent process
    std::unique_lock lock(queue_mutex_);
    stopping_ = true;
    queue_cv_.notify_all();
    std::vector<worker_threads::Slot*> never_started;
    never_started.swap(parked_);
    const bool done = active_workers_ == 0 && shared_pending_ == 0;
    lock.unlock();
    for (worker_threads::Slot* slot : never_started)
        worker_threads::give_back(slot);
    if (done)
        return;
    // Queued tasks finish by queueing their results, which may take the interpreter lock to
    // wake the loop: never hold it while waiting for them.
    auto wait_all = [&] {
        std::unique_lock relock(queue_mutex_);
        workers_done_cv_.wait(relock, [this] { return active_workers_ == 0 && shared_pending_ == 0; });
    };
    if (PyGILState_Check()) {
        InterpreterUnlocked unlocked;
        wait_all();
    } else {
        wait_all();
    }
}

void ThreadIOBackend::worker_loop() {
    // How long a finished operation may wait for the others of its run before the loop hears
    // of it.
    constexpr auto max_hold = std::chrono::microseconds(50);
    LoopDispatcher::HeldWakeups held;
    std::chrono::steady_clock::time_point held_since;
    std::unique_lock lock(queue_mutex_);
    for (;;) {
        if (tasks_.empty() && !held.empty()) {
            // The run is over: the loop hears of its results before this worker sleeps.
            lock.unlock();
            held.send();
            lock.lock();
            continue;
        }
        while (!stopping_ && tasks_.empty()) {
            ++waiting_workers_;
            queue_cv_.wait(lock);
            --waiting_workers_;
            if (wakes_pending_ > 0)
                --wakes_pending_;
        }
        if (tasks_.empty()) {
            // Stopping, and every queued task has run. The notification is sent under the
            // lock: once it is released this thread never touches the backend again.
            if (--active_workers_ == 0)
                workers_done_cv_.notify_all();
            return;
        }
        QueuedTask task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        if (!held.empty() && (task.urgent || std::chrono::steady_clock::now() - held_since > max_hold))
            held.send();  // this task may take long: nothing finished waits for it
        const bool was_empty = held.empty();
        if (task.run)
            task.run();
        task.run = nullptr;
        if (was_empty && !held.empty())
            held_since = std::chrono::steady_clock::now();
        lock.lock();
    }
}

void ThreadIOBackend::submit(Task task, bool urgent) {
    if (shared_mode_)
        return submit_shared(std::move(task), urgent);
    bool wake = false;
    worker_threads::Slot* to_start = nullptr;
    {
        std::lock_guard guard(queue_mutex_);
        tasks_.push_back({std::move(task), urgent});
        // Workers that look at the queue before they sleep again: the busy ones, and the ones
        // woken for earlier tasks. A notification is only sent while a worker sleeps, and it
        // wakes one, so wakes_pending_ never outlives the wake-ups it counts.
        uint32_t on_their_way = active_workers_ - waiting_workers_ + wakes_pending_;
        bool wanted = urgent || on_their_way == 0 || tasks_.size() > quick_tasks_per_worker * on_their_way;
        if (wanted && waiting_workers_ > wakes_pending_) {
            ++wakes_pending_;
            wake = true;
        } else if (wanted && !parked_.empty()) {
            to_start = parked_.back();
            parked_.pop_back();
            ++active_workers_;  // on its way: it takes tasks until the file stops
        }
    }
    if (wake)
        queue_cv_.notify_one();
    if (to_start)
        worker_threads::start(to_start, [this] { worker_loop(); });
}

bool ThreadIOBackend::wait_for_stream(bool is_write) noexcept {
    // A descriptor not open for this direction (a pipe's write end, read) never becomes ready
    // for it: the transfer itself fails at once, with the kernel's EBADF.
    if (access_mode == (is_write ? O_RDONLY : O_WRONLY))
        return true;
    // Short waits, so that a close is noticed: it never waits for a pipe that nobody feeds.
    constexpr int check_closing_ms = 50;
    pollfd ready{fd, short(is_write ? POLLOUT : POLLIN), 0};
    while (is_open.load(std::memory_order_relaxed)) {
        int n = ::poll(&ready, 1, check_closing_ms);
        if (n > 0 || (n < 0 && errno != EINTR))
            return true;  // ready, hung up, or in error: the transfer itself says which
    }
    return false;
}

void ThreadIOBackend::submit_shared(Task task, bool urgent) {
    {
        std::lock_guard guard(queue_mutex_);
        ++shared_pending_;
    }
    auto finished = [this] {
        // Notified under the lock: once it is released the backend may be gone.
        std::lock_guard guard(queue_mutex_);
        if (--shared_pending_ == 0)
            workers_done_cv_.notify_all();
    };
    try {
        worker_threads::run_shared([task, finished] {
            task();
            finished();
        }, urgent);
    } catch (const std::system_error&) {
        // No worker thread at all and none to be had: the caller runs the task itself rather than
        // fail an operation that needs nothing but a thread. (A worker finishing a write may be
        // the caller, starting a flush: it does not hold the interpreter lock.)
        if (PyGILState_Check()) {
            InterpreterUnlocked unlocked;
            task();
        } else {
            task();
        }
        finished();
    }
}

void ThreadIOBackend::run_transfer(PendingOp* op, bool is_write) {
    const bool stream = op->offset == PendingOp::kNoPosition;
    while (op->transferred < op->size) {
        uint64_t chunk = std::min(op->size - op->transferred, max_single_transfer);
        uint8_t* at_buffer = op->buffer() + op->transferred;
        if (stream && !wait_for_stream(is_write)) {
            if (op->transferred > 0)
                break;
            return on_op_error(op, ECANCELED);
        }
        int64_t at = op->offset + int64_t(op->transferred);
        ssize_t n = stream ? (is_write ? ::write(fd, at_buffer, chunk) : ::read(fd, at_buffer, chunk))
                           : (is_write ? ::pwrite(fd, at_buffer, chunk, at) : ::pread(fd, at_buffer, chunk, at));
        if (n < 0) {
            if (errno == EINTR || (stream && errno == EAGAIN))
                continue;
            // After a partial transfer the count says what reached the file (or the buffer);
            // the error shows up on the next operation, as with write(2).
            if (op->transferred > 0)
                break;
            return on_op_error(op, errno);
        }
        if (n == 0)
            break;  // end of file (read), or a device that takes nothing more (write)
        op->transferred += uint64_t(n);
        if (op->to_end && op->transferred == op->size && !op->grow())
            return on_op_error(op, ENOMEM);
        if (op->first_data)
            break;  // what has arrived, as read(2) gives it
    }
    on_op_complete(op, op->transferred);
}

void ThreadIOBackend::start_transfer(PendingOp* op, bool ordered) {
    if (op->kind == RequestKind::Sync)
        return start_flush(op);  // never on the loop's thread: on a worker
    const bool is_write = op->kind == RequestKind::Write;
    if (!is_write && !ordered && read_cached(op))
        return;
    submit_transfer(op, is_write, ordered);
}

bool ThreadIOBackend::read_cached(PendingOp* op) {
    // A hop to a worker and a wake-up of the loop cost far more than copying a few pages: reads
    // the page cache can serve at once complete here, as a ring serves them during the submit.
    if (cached_reads_ == CachedReads::off || op->offset == PendingOp::kNoPosition || op->to_end ||
        op->size > max_cached_read)
        return false;
    if (cached_reads_ == CachedReads::unknown) {
        int flags = ::fcntl(fd, F_GETFL);
        cached_reads_ = flags >= 0 && !(flags & O_DIRECT) ? CachedReads::on : CachedReads::off;
        if (cached_reads_ == CachedReads::off)
            return false;
    }
    // Only on the thread of the loop the file is bound to: the result is handed over through
    // that loop's call_soon, with the other results of this iteration.
    nb::object running = nb::steal(running_loop());
    if (!running.is_valid()) {
        PyErr_Clear();
        return false;
    }
    if (!context->serves(running))
        return false;

    bool finished = false;
    int err = 0;
    while (op->transferred < op->size) {
        iovec part{op->buffer() + op->transferred, size_t(op->size - op->transferred)};
        ssize_t n = ::preadv2(fd, &part, 1, op->offset + int64_t(op->transferred), RWF_NOWAIT);
        if (n > 0) {
            op->transferred += uint64_t(n);
            continue;
        }
        if (n == 0) {
            finished = true;  // end of file
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            break;  // not all cached: a worker waits for the rest
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
            // No reads without blocking on this file (or this kernel); EINVAL may also be a
            // real error, which the worker's pread reports.
            cached_reads_ = CachedReads::off;
            break;
        }
        // A real error; after a partial read the count says what arrived, as in run_transfer.
        finished = true;
        if (op->transferred == 0)
            err = errno;
        break;
    }
    if (!finished && op->transferred < op->size)
        return false;
    // Handed to the loop from its own thread: no wake-up of the loop needed. Queued, never
    // resolved at once, so no interruption comes back.
    uint64_t n = err ? 0 : op->transferred;
    settle_finished(op, n);  // a read: it frees no flush
    (void) context->dispatcher().complete_here(op, n, err, false);
    return true;
}

void ThreadIOBackend::submit_transfer(PendingOp* op, bool is_write, bool ordered) {
    if (ordered) {
        std::lock_guard guard(queue_mutex_);
        if (ordered_running_) {
            ordered_.emplace_back(op, is_write);  // the worker running the ordered ones takes it
            return;
        }
        ordered_running_ = true;
    }
    try {
        if (ordered)
            submit([this, op, is_write] { run_ordered(op, is_write); }, !is_write);
        else
            submit([this, op, is_write] { run_transfer(op, is_write); }, !is_write);
    } catch (const std::exception&) {
        // No memory to queue it: its future fails rather than wait for a worker forever.
        if (ordered) {
            std::lock_guard guard(queue_mutex_);
            ordered_running_ = false;
        }
        on_op_error(op, ENOMEM);
    }
}

void ThreadIOBackend::run_ordered(PendingOp* op, bool is_write) {
    // The backend outlives this loop: closing it joins this worker first.
    for (;;) {
        run_transfer(op, is_write);
        std::lock_guard guard(queue_mutex_);
        if (ordered_.empty()) {
            ordered_running_ = false;
            return;
        }
        std::tie(op, is_write) = ordered_.front();
        ordered_.pop_front();
    }
}

void ThreadIOBackend::start_flush(PendingOp* op) {
    try {
        submit([this, op] {
            if ((op->data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0)
                return on_op_error(op, errno);
            on_op_complete(op, 0);
        }, true);
    } catch (const std::exception&) {
        on_op_error(op, ENOMEM);  // no memory to queue it
    }
}

void ThreadIOBackend::close_impl() {
    if (!begin_close())
        return;
    stop_workers();  // every queued task runs and hands its result to the loop first
    wait_in_flight();
    close_descriptor();
}

}  // namespace vorrel
