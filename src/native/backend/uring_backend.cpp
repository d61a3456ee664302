// The io_uring backend: binding to the loop's ring, read, write, fsync-based flush and close.
#include "backend/uring_backend.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "bridge/loop_dispatcher.h"
#include "bridge/os_error.h"
#include "core/process_state.h"
#include "bridge/py_globals.h"
#include "core/config.h"
#include "backend/uring_registry.h"

namespace nb = nanobind;

namespace vorrel {

IOUringBackend::~IOUringBackend() {
    close_impl();
    release_instance();
}

void IOUringBackend::release_instance() {
    std::shared_ptr<UringInstance> released;
    {
        std::lock_guard guard(instance_mutex_);
        released = std::move(instance_);
    }
    if (inherited() && released)
        new std::shared_ptr<UringInstance>(std::move(released));  // the parent's ring: never torn down here
}

LastLoopCache& IOUringBackend::loop_cache() {
    struct UringLoopCache : LastLoopCache {};
    return per_process<UringLoopCache>();
}

void IOUringBackend::ensure_io_ready() {
    if ((instance_ && instance_->alive()) || is_closed())
        return;  // a closed file needs no ring: its operations only report the closed file
    // First I/O on this loop, or the loop's ring was shut down by cleanup(): (re)attach. The
    // registry may run Python code (it asks loops whether they are closed): not under bind_mutex.
    bool sqpoll = config_read(&GlobalConfig::io_uring_sqpoll);
    uint32_t depth = config_read(&GlobalConfig::io_uring_queue_depth);
    int error = 0;
    std::shared_ptr<UringInstance> acquired = UringRegistry::instance().acquire_instance(loop, depth, sqpoll, error);
    if (!acquired)
        throw BindError(error ? error : ENOMEM, "Failed to set up io_uring");
    try {
        acquired->start_completion_thread();
    } catch (const std::system_error& e) {
        throw BindError(e.code().value(), "Failed to start an I/O thread");
    }
    std::shared_ptr<UringInstance> previous;  // a stopped ring, released after unlocking
    std::lock_guard guard(instance_mutex_);
    previous = std::exchange(instance_, std::move(acquired));
}

void IOUringBackend::submit_op(PendingOp* op) {
    op->file = this;
    int err = instance_ ? instance_->submit(op, true) : EINVAL;
    if (err == ESHUTDOWN) {
        // cleanup() stopped this ring after the operation bound to it: move to the loop's new ring.
        try {
            ensure_io_ready();
            err = instance_->submit(op, true);
        } catch (const BindError& e) {
            err = e.err;
        } catch (const std::exception&) {
            err = EINVAL;
        }
    }
    if (err) {
        on_op_error(op, err);  // delivered through the dispatcher, like any completion
        return;
    }
    reap_inline();
}

void IOUringBackend::start_transfer(PendingOp* op, bool ordered) {
    op->ordered = ordered;
    if (ordered && queue_ordered(op))
        return;
    submit_op(op);
}

void IOUringBackend::reap_inline() {
    // Reads served from the page cache complete during the submit: hand them over from here
    // rather than through a wake-up of the completion thread and of the loop. A write handed to
    // a kernel worker leaves nothing to reap: no need to ask which loop runs.
    if (!instance_->has_ready())
        return;
    nb::object running = nb::steal(PyObject_CallNoArgs(py_globals.get_running_loop));
    if (!running.is_valid()) {
        PyErr_Clear();
        return instance_->reap_ready();
    }
    if (!running.is(loop))
        return instance_->reap_ready();
    LoopDispatcher::OnLoopThread scope(dispatcher);
    instance_->reap_ready();
    scope.resolve_held();  // after the ring's locks are released
}

bool IOUringBackend::queue_ordered(PendingOp* op) {
    std::lock_guard guard(ordered_mutex_);
    if (!ordered_running_) {
        ordered_running_ = true;
        return false;
    }
    ordered_waiting_.push_back(op);
    return true;
}

PendingOp* IOUringBackend::next_ordered(PendingOp* finished) noexcept {
    if (!finished->ordered)
        return nullptr;
    std::lock_guard guard(ordered_mutex_);
    if (ordered_waiting_.empty()) {
        ordered_running_ = false;
        return nullptr;
    }
    PendingOp* next = ordered_waiting_.front();
    ordered_waiting_.pop_front();
    return next;
}

void IOUringBackend::submit_released(PendingOp* op) {
    // `op` holds a reference on this backend, so it is alive here whatever the completion did.
    while (op) {
        int err = submit_released_op(op);
        if (!err)
            return;
        PendingOp* next = next_ordered(op);
        IOBackendBase::on_op_error(op, err);  // `next`, if any, keeps this backend alive
        op = next;
    }
}

// Once the op is handed to the loop this backend may be gone, unless `next` (which holds a
// reference on it) keeps it alive.
void IOUringBackend::on_op_complete(PendingOp* op, uint64_t n) {
    PendingOp* next = next_ordered(op);
    IOBackendBase::on_op_complete(op, n);
    if (next)
        submit_released(next);
}

void IOUringBackend::on_op_error(PendingOp* op, int32_t err) {
    PendingOp* next = next_ordered(op);
    IOBackendBase::on_op_error(op, err);
    if (next)
        submit_released(next);
}

void IOUringBackend::transfer_done(RingTransfer* transfer, uint64_t n, int err) {
    auto* op = static_cast<PendingOp*>(transfer);  // the ring carries only ops of this file
    if (err)
        on_op_error(op, err);
    else
        on_op_complete(op, n);
}

int IOUringBackend::submit_released_op(PendingOp* op) noexcept {
    // Submitted under the lock, so that the loop's thread cannot drop the last reference to the
    // ring meanwhile (its teardown must never run on its own completion thread).
    op->file = this;
    std::lock_guard guard(instance_mutex_);
    return instance_ ? instance_->submit(op) : EBADF;
}

void IOUringBackend::start_flush(PendingOp* op) {
    if (int err = submit_released_op(op))
        on_op_error(op, err);
}

void IOUringBackend::close_impl() {
    if (!begin_close())
        return;
    // Reads and writes of a stream wait for the other end, which may never come: end them.
    if (file_kind == FileKind::positionless && ops_in_flight() > 0 && !inherited()) {
        std::deque<PendingOp*> queued;
        {
            std::lock_guard guard(ordered_mutex_);
            queued.swap(ordered_waiting_);
        }
        for (PendingOp* op : queued) {
            op->ordered = false;  // already taken off the queue
            IOBackendBase::on_op_error(op, ECANCELED);
        }
        if (instance_)
            instance_->cancel_file(fd);
    }
    wait_in_flight();
    {
        std::unique_lock<std::mutex> paused;
        if (instance_ && !inherited())
            paused = instance_->pause_submissions();
        close_descriptor();
    }
    release_instance();
}

}  // namespace vorrel
