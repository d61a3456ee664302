// The io_uring backend: binding to the loop's ring, read, write, fsync-based flush and close; and
// the positional writes the kernel would hand to workers of its own, made by ours.
#include "backend/uring_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "bridge/loop_dispatcher.h"
#include "bridge/os_error.h"
#include "core/process_state.h"
#include "bridge/py_globals.h"
#include "core/config.h"
#include "core/transfer_limit.h"
#include "backend/worker_threads.h"

namespace nb = nanobind;

namespace vorrel {

IOUringBackend::~IOUringBackend() { close_impl(); }

void IOUringBackend::ensure_io_ready() {
    // A closed file needs no ring: its operations only report the closed file.
    if (!is_closed())
        context->ring();
}

void IOUringBackend::start_transfer(PendingOp* op, bool ordered) {
    op->ordered = ordered;
    if (ordered && queue_ordered(op))
        return;
    op->file = this;
    if (op->kind == RequestKind::Write && !ordered && queue_worker_write(op))
        return;
    if (op->kind == RequestKind::Write && !ordered && join_write_run(op))
        return;  // goes with the run it continues, once a write of the run leaves the ring
    HandedBack own;
    int err = ESHUTDOWN;
    // A second time when cleanup() stopped the ring meanwhile: the loop's new ring takes it.
    for (int attempt = 0; attempt < 2 && err == ESHUTDOWN; ++attempt) {
        UringInstance* ring;
        try {
            ring = &context->ring();
        } catch (const BindError& e) {
            err = e.err;
            break;
        } catch (const std::exception&) {
            err = EINVAL;
            break;
        }
        // Outside the try: once submitted, the op is never failed here a second time.
        err = ring->submit(op, &own);
    }
    if (err)
        return on_op_error(op, err);  // delivered through the dispatcher, like any completion
    if (!own.done) {
        if (op->kind == RequestKind::Write && !ordered)
            note_write_handed_on();
        return;  // its file hears of it from whoever reaps the ring
    }
    // It completed during the submit (a read served from the page cache): finished from here
    // rather than through a wake-up of the completion thread and of the loop, when this thread
    // runs the file's loop.
    nb::object running = nb::steal(running_loop());
    if (!running.is_valid())
        PyErr_Clear();
    if (!running.is_valid() || !context->serves(running))
        return transfer_done(op, own.n, own.err);
    PendingOp* next = op->ordered ? next_ordered(op) : nullptr;  // `next` keeps this backend alive
    std::vector<PendingOp*> held = leave_write_run(op);           // and so do these
    if (!held.empty())
        submit_held(held);
    std::vector<PendingOp*> ready = settle_finished(op, own.err ? 0 : own.n);
    std::optional<nb::python_error> interrupt = [&] {
        try {
            return context->dispatcher().complete_here(op, own.n, own.err, true);
        } catch (...) {
            start_released(this, ready);  // their futures are not forgotten either way
            throw;
        }
    }();
    start_released(this, ready);
    if (next)
        submit_released(next);
    if (interrupt)
        throw std::move(*interrupt);
}

void IOUringBackend::start_released_write(PendingOp* op) {
    // Any thread: as a held write goes, unless the file's writes go to the workers.
    op->file = this;
    op->ordered = false;
    if (queue_worker_write(op) || join_write_run(op))
        return;
    if (int err = submit_released_op(op))
        on_op_error(op, err);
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
    // Held writes go to the kernel before this one's result is handed on; they keep this
    // backend alive.
    if (std::vector<PendingOp*> held = leave_write_run(op); !held.empty())
        submit_held(held);
    IOBackendBase::on_op_complete(op, n);
    if (next)
        submit_released(next);
}

void IOUringBackend::on_op_error(PendingOp* op, int32_t err) {
    PendingOp* next = next_ordered(op);
    if (std::vector<PendingOp*> held = leave_write_run(op); !held.empty())
        submit_held(held);
    IOBackendBase::on_op_error(op, err);
    if (next)
        submit_released(next);
}

namespace {
// Writes held back to go together: at most this many bytes (larger writes gain nothing from
// sharing a kernel worker's wake-up).
constexpr uint64_t run_held_limit = uint64_t(1) << 20;
}  // namespace

bool IOUringBackend::join_write_run(PendingOp* op) {
    std::lock_guard guard(run_mutex_);
    op->in_write_run = true;
    // The held writes stay one run: after a write that went on its own, none joins them.
    bool continues_held = run_held_.empty() || run_held_.back()->offset + int64_t(run_held_.back()->size) == op->offset;
    bool hold = run_in_ring_ > 0 && uint64_t(op->offset) == run_end_ && continues_held &&
                run_held_.size() < UringInstance::kMaxWrites && run_held_bytes_ + op->size <= run_held_limit;
    run_end_ = uint64_t(op->offset) + op->size;
    if (hold) {
        try {
            run_held_.push_back(op);
            run_held_bytes_ += op->size;
            return true;
        } catch (const std::bad_alloc&) {
            // no room to hold it: it goes now
        }
    }
    ++run_in_ring_;
    return false;
}

std::vector<PendingOp*> IOUringBackend::leave_write_run(PendingOp* op) {
    std::vector<PendingOp*> held;
    if (!std::exchange(op->in_write_run, false))
        return held;
    bool start_workers;
    {
        std::lock_guard guard(run_mutex_);
        --run_in_ring_;
        held.swap(run_held_);
        run_held_bytes_ = 0;
        run_in_ring_ += uint32_t(held.size());
        // The writes queued for the workers meanwhile go once the last of these has left.
        start_workers = run_in_ring_ == 0 && !worker_writes_.empty() && !std::exchange(worker_writes_running_, true);
    }
    if (start_workers)
        start_worker_writes();  // `op` keeps this backend alive meanwhile
    return held;
}

void IOUringBackend::submit_held(const std::vector<PendingOp*>& held) {
    // `held` keeps this backend alive until its last op is handed on.
    int err = EBUSY;
    if (held.size() > 1 && context) {
        RingTransfer* writes[UringInstance::kMaxWrites];
        std::copy(held.begin(), held.end(), writes);
        err = context->submit_writes_from_any_thread(writes, held.size());
    }
    if (!err)
        return;
    // One by one: alone, or where the ring could not take them as one.
    for (PendingOp* op : held)
        if (int refused = submit_released_op(op))
            on_op_error(op, refused);
}

void IOUringBackend::note_write_handed_on() {
    // Decided once per file: a file that stays on the ring asks nothing more of later writes.
    if (write_route_.load(std::memory_order_relaxed) != WriteRoute::undecided)
        return;
    // Writes that wait for the device by design (O_SYNC, O_DSYNC) stay in the ring, where the
    // ones issued together wait once, as one vectored write.
    int flags = file_kind == FileKind::sized && direct_align() == 0 ? ::fcntl(fd.load(), F_GETFL) : -1;
    write_route_.store(flags >= 0 && !(flags & O_DSYNC) ? WriteRoute::workers : WriteRoute::ring,
                       std::memory_order_relaxed);
}

bool IOUringBackend::queue_worker_write(PendingOp* op) {
    if (write_route_.load(std::memory_order_relaxed) != WriteRoute::workers)
        return false;
    {
        std::lock_guard guard(run_mutex_);
        try {
            worker_writes_.push_back(op);
        } catch (const std::bad_alloc&) {
            return false;  // the ring takes it
        }
        // The running task takes it; or, while writes of this file are still in the ring, the
        // last of them to leave starts the task (leave_write_run): a later write over the same
        // bytes lands after them, as in the ring, which hands a file's writes to one kernel
        // worker after another. No worker ever waits for a ring, whose reaping may wait for a
        // loop that waits for that worker.
        if (worker_writes_running_ || run_in_ring_ > 0)
            return true;
        worker_writes_running_ = true;
    }
    start_worker_writes();
    return true;
}

void IOUringBackend::start_worker_writes() {
    try {
        // Not urgent: a buffered write is a quick call, and the worker takes the writes queued
        // meanwhile in the same task.
        worker_threads::run_shared([this] { run_worker_writes(); }, false);
    } catch (const std::exception&) {
        // No worker to be had: this thread makes them, as a worker would.
        run_worker_writes();
    }
}

void IOUringBackend::run_worker_writes() {
    // Each op queued holds a reference on this backend. The last results are handed on only
    // after the queue was found empty: from then on this task never touches the backend, which
    // handing them on may release.
    for (;;) {
        std::deque<PendingOp*> writes;
        bool closed;
        {
            std::lock_guard guard(run_mutex_);
            writes.swap(worker_writes_);
            closed = workers_closed_;
            worker_writing_ = !closed;
        }
        std::vector<std::pair<uint64_t, int>> outcomes(writes.size(), {0, EBADF});
        for (size_t i = 0; i < writes.size() && !closed; ++i) {
            PendingOp* op = writes[i];
            int err = 0;
            while (op->transferred < op->size) {
                uint64_t chunk = std::min(op->size - op->transferred, max_single_transfer);
                ssize_t n = ::pwrite(fd.load(), op->buffer() + op->transferred, chunk,
                                     op->offset + int64_t(op->transferred));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // After a partial write the count says what reached the file; the error
                    // shows up on the next write, as with write(2).
                    if (op->transferred == 0)
                        err = n < 0 ? errno : EIO;
                    break;
                }
                op->transferred += uint64_t(n);
            }
            outcomes[i] = {op->transferred, err};
        }
        // The flushes these writes were the last ones before are made here as well, while the
        // descriptor is certain to be open: a submission into the ring from this thread could
        // complete, and release the file and its loop's context, before the submit returned.
        std::vector<std::pair<PendingOp*, int>> flushes;
        for (size_t i = 0; i < writes.size(); ++i) {
            for (PendingOp* released : settle_finished(writes[i], outcomes[i].second ? 0 : outcomes[i].first)) {
                if (released->kind == RequestKind::Write) {
                    start_released_write(released);  // queued for this task, behind these
                    continue;
                }
                int err = 0;  // a wait_only one has nothing to sync
                if (!released->wait_only)
                    err = closed ? EBADF
                                 : ((released->data_only ? ::fdatasync(fd.load()) : ::fsync(fd.load())) == 0 ? 0 : errno);
                flushes.emplace_back(released, err);
            }
        }
        bool more;
        {
            std::lock_guard guard(run_mutex_);
            worker_writing_ = false;
            worker_left_.notify_all();
            more = !worker_writes_.empty();
            worker_writes_running_ = more;
        }
        // Handed on in issue order, the flushes after the writes they follow; the interpreter
        // lock is taken only to wake a loop.
        for (size_t i = 0; i < writes.size(); ++i) {
            if (outcomes[i].second)
                fail_op(writes[i], outcomes[i].second);
            else
                complete_op(writes[i], outcomes[i].first);
        }
        for (auto [flush, err] : flushes) {
            if (err)
                fail_op(flush, err);
            else
                complete_op(flush, 0);
        }
        if (!more)
            return;
    }
}

void IOUringBackend::transfer_done(RingTransfer* transfer, uint64_t n, int err) {
    auto* op = static_cast<PendingOp*>(transfer);  // the ring carries only ops of this file
    if (err)
        on_op_error(op, err);
    else
        on_op_complete(op, n);
}

int IOUringBackend::submit_released_op(PendingOp* op) noexcept {
    op->file = this;
    return context ? context->submit_from_any_thread(op) : EBADF;
}

void IOUringBackend::start_flush(PendingOp* op) {
    if (int err = submit_released_op(op))
        on_op_error(op, err);
}

void IOUringBackend::reap_while_waiting() {
    if (context && !inherited())
        context->reap_ring_from_any_thread();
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
        if (UringInstance* ring = context ? context->ring_if_made() : nullptr)
            ring->cancel_file(fd);
    }
    wait_in_flight();
    if (!inherited()) {
        // Writes still queued for the workers (the wait gave up) fail rather than reach a
        // descriptor number that may name another file by then; the one being made ends first.
        std::unique_lock lock(run_mutex_);
        workers_closed_ = true;
        worker_left_.wait(lock, [this] { return !worker_writing_; });
    }
    std::unique_lock<std::mutex> paused;
    UringInstance* ring = context && !inherited() ? context->ring_if_made() : nullptr;
    if (ring)
        paused = ring->pause_submissions();
    close_descriptor();
}

}  // namespace vorrel
