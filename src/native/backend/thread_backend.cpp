// Worker threads, the task queue, and the thread-pool backend's read, write, flush and close.
#include "backend/thread_backend.h"
#include "bridge/interpreter_lock.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/worker_threads.h"
#include "bridge/os_error.h"
#include "bridge/process_state.h"
#include "bridge/py_globals.h"
#include "module/config.h"

namespace nb = nanobind;

namespace vorrel {
namespace {

// The most Linux moves in one read or write call.
constexpr uint64_t max_single_transfer = 0x7ffff000;

uint32_t default_worker_count() {
    unsigned hardware = std::thread::hardware_concurrency();
    return std::min<uint32_t>(16, 2 * std::max(1u, hardware));
}

}  // namespace

ThreadIOBackend::ThreadIOBackend(const std::string& path, const std::string& mode) {
    max_pooled_size = config_read(&GlobalConfig::buffer_size);
    close_timeout_ms = int32_t(config_read(&GlobalConfig::close_timeout_ms));
    worker_count_ = config_read(&GlobalConfig::io_worker_count);
    if (worker_count_ == 0)
        worker_count_ = default_worker_count();
    open(path, mode);
}

ThreadIOBackend::~ThreadIOBackend() {
    close_impl();
    stop_workers();  // workers started by an operation on an already closed file
}

LastLoopCache& ThreadIOBackend::loop_cache() {
    struct ThreadLoopCache : LastLoopCache {};
    return per_process<ThreadLoopCache>();
}

void ThreadIOBackend::ensure_io_ready() {
    if (workers_started_.load(std::memory_order_acquire))
        return;
    InterpreterUnlocked unlocked;  // other interpreter threads run while threads start
    start_workers();
}

void ThreadIOBackend::start_workers() {
    std::lock_guard guard(start_mutex_);
    if (workers_started_.load())
        return;
    for (uint32_t i = 0; i < worker_count_; ++i) {
        {
            std::lock_guard queue_guard(queue_mutex_);
            if (stopping_)
                break;  // closed meanwhile: nothing will ever be queued
            ++active_workers_;
        }
        try {
            worker_threads::run([this] { worker_loop(); });
        } catch (...) {
            std::lock_guard queue_guard(queue_mutex_);
            --active_workers_;
            // With no worker at all, queued tasks would never run: leave the start to be retried.
            if (active_workers_ == 0)
                throw;
            break;
        }
    }
    workers_started_.store(true, std::memory_order_release);
}

void ThreadIOBackend::stop_workers() {
    if (inherited())
        return;  // the workers were threads of the parent process
    std::unique_lock lock(queue_mutex_);
    stopping_ = true;
    queue_cv_.notify_all();
    if (active_workers_ == 0)
        return;
    // Queued tasks finish by queueing their results, which may take the interpreter lock to
    // wake the loop: never hold it while waiting for them.
    lock.unlock();
    auto wait_all = [&] {
        std::unique_lock relock(queue_mutex_);
        workers_done_cv_.wait(relock, [this] { return active_workers_ == 0; });
    };
    if (PyGILState_Check()) {
        InterpreterUnlocked unlocked;
        wait_all();
    } else {
        wait_all();
    }
}

void ThreadIOBackend::worker_loop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                // Stopping, and every queued task has run. The notification is sent under the
                // lock: once it is released this thread never touches the backend again.
                if (--active_workers_ == 0)
                    workers_done_cv_.notify_all();
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (task)
            task();
    }
}

void ThreadIOBackend::submit(Task task) {
    {
        std::lock_guard guard(queue_mutex_);
        tasks_.push_back(std::move(task));
    }
    queue_cv_.notify_one();
}

void ThreadIOBackend::run_transfer(PendingOp* op, bool is_write) noexcept {
    uint8_t* buffer = op->buffer();
    while (op->transferred < op->size) {
        uint64_t chunk = std::min(op->size - op->transferred, max_single_transfer);
        int64_t at = op->offset + int64_t(op->transferred);
        ssize_t n = is_write ? ::pwrite(fd, buffer + op->transferred, chunk, at)
                             : ::pread(fd, buffer + op->transferred, chunk, at);
        if (n < 0) {
            if (errno == EINTR)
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
    }
    on_op_complete(op, op->transferred);
}

nb::object ThreadIOBackend::read(int64_t size) {
    nb::object future;
    if (!begin_operation(future))
        return future;
    if (is_closed())
        return closed_file_error(std::move(future));

    Reservation range;
    if (!reserve_read(size, future, range))
        return future;

    PendingOp* op = create_op(range.count, future, int32_t(ResultKind::Bytes));
    op->offset = range.offset;
    in_flight.fetch_add(1);
    submit([this, op] { run_transfer(op, false); });
    return future;
}

nb::object ThreadIOBackend::write(const Py_buffer& view) {
    nb::object future;
    if (!begin_operation(future))
        return future;
    if (is_closed())
        return closed_file_error(std::move(future));

    uint64_t length = uint64_t(view.len);
    if (length == 0) {
        future_set_result(future, nb::int_(0));
        return future;
    }
    Reservation range;
    if (!reserve_write(length, future, range))
        return future;

    PendingOp* op = create_op(length, future, int32_t(ResultKind::Int));
    op->offset = range.offset;
    std::memcpy(op->buffer(), view.buf, length);
    in_flight.fetch_add(1);
    submit([this, op] { run_transfer(op, true); });
    return future;
}

nb::object ThreadIOBackend::flush() {
    nb::object future;
    if (!begin_operation(future))
        return future;
    if (is_closed()) {
        future_set_exception(future, py_globals.os_error, 0, "flush on closed file");
        return future;
    }
    if (::fsync(fd) != 0)
        future_set_exception(future, py_globals.os_error, errno, "fsync failed");
    else
        future_set_result(future, Py_None);
    return future;
}

void ThreadIOBackend::close_impl() {
    if (!begin_close())
        return;
    stop_workers();  // every queued task runs and hands its result to the loop first
    wait_in_flight();
    close_descriptor();
}

}  // namespace vorrel
