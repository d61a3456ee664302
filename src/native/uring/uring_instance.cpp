// The ring instance: set-up, submission, the completion thread and its orderly stop.
#include "uring/uring_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "core/eventfd.h"
#include "core/transfer_limit.h"
#include "uring/ring_request.h"
#include "uring/ring_transfer.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vorrel {
namespace {

// A stopping completion thread lets operations in flight finish for stop_grace, then cancels
// what is left and waits at most stop_drain_limit more for operations cancellation cannot stop.
std::atomic<std::chrono::milliseconds::rep> stop_grace_ms{1000};
std::atomic<bool> stop_grace_ended{false};  // the process is exiting: cancel at once
constexpr auto stop_drain_limit = std::chrono::seconds(5);
// How long stop_and_join() waits for the thread, beyond both: a little slack for the thread to
// be scheduled on a loaded machine.
std::chrono::milliseconds stop_join_limit() {
    return std::chrono::milliseconds(stop_grace_ms.load(std::memory_order_relaxed)) + stop_drain_limit +
           std::chrono::seconds(5);
}

// Completion queue entries kept for our own requests rather than for transfers: the set-up
// no-op, a cancel request, and room to spare.
constexpr uint32_t reserved_completions = 4;
constexpr uint32_t min_completion_entries = 16;

thread_local bool on_completion_thread = false;
// The ring whose reap_locked() this thread is in: it looks at the queue again before returning.
thread_local const UringInstance* reaping_here = nullptr;

// The kernel orders everything written to an op before its submission ahead of its completion;
// ThreadSanitizer cannot see that hand-over, so it is told.
void handed_to_kernel([[maybe_unused]] const void* op) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(op));
#endif
}

void returned_by_kernel([[maybe_unused]] const void* op) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(op));
#endif
}

// Registered file slots per ring, for requests that open files inside the ring.
constexpr unsigned file_slot_count = 256;

// Completions in the queue, for a look without cq_mutex_: the head may be moving meanwhile
// (io_uring_cq_ready reads it plainly, which only the thread that moves it may do).
unsigned completions_visible(const io_uring& ring) {
    return __atomic_load_n(ring.cq.ktail, __ATOMIC_ACQUIRE) - __atomic_load_n(ring.cq.khead, __ATOMIC_RELAXED);
}

}  // namespace

std::shared_ptr<UringInstance> UringInstance::set_up(uint32_t queue_depth, bool sqpoll, int& error) {
    auto instance = std::make_shared<UringInstance>();
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE | (sqpoll ? IORING_SETUP_SQPOLL : 0);
    params.cq_entries = std::max(2 * queue_depth, min_completion_entries);
    if (int result = io_uring_queue_init_params(queue_depth, &instance->ring_, &params); result < 0) {
        error = -result;
        return nullptr;
    }
    instance->ring_ready_ = true;

    // The reaper (the loop watching it, or else the completion thread) sleeps on this eventfd,
    // which the kernel signals for every completion except those made while a submitter has
    // notifications switched off: reads served from the page cache complete during their
    // submit, are taken by the submitting thread, and wake nobody.
    instance->notify_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    instance->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (instance->notify_fd_ < 0 || instance->wake_fd_ < 0) {
        error = errno;
        return nullptr;
    }
    int result = io_uring_register_eventfd(&instance->ring_, instance->notify_fd_);
    if (result >= 0)
        result = io_uring_cq_eventfd_toggle(&instance->ring_, true);
    if (result < 0) {
        error = -result;
        return nullptr;
    }

    // One no-op submitted now: a kernel that refuses io_uring_enter (a seccomp policy, say) fails
    // the set-up rather than every operation.
    std::lock_guard guard(instance->sq_mutex_);
    io_uring_sqe* sqe = io_uring_get_sqe(&instance->ring_);
    if (!sqe) {
        error = EBUSY;
        return nullptr;
    }
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data64(sqe, kIgnoredTag);
    if (int submitted = io_uring_submit(&instance->ring_); submitted < 0) {
        error = -submitted;
        return nullptr;
    }
    // It completes while it is submitted: taken now, so that it wakes no reaper.
    io_uring_cqe* cqe;
    if (io_uring_peek_cqe(&instance->ring_, &cqe) == 0) {
        io_uring_cqe_seen(&instance->ring_, cqe);
        clear_eventfd(instance->notify_fd_);
    }
    return instance;
}

UringInstance::~UringInstance() {
    if (completion_thread_.joinable() && completion_thread_.get_id() != std::this_thread::get_id())
        (void) stop_and_join();  // never outlasted: the registry keeps instances whose thread did
    else if (completion_thread_.joinable())
        completion_thread_.detach();  // never expected: the registry outlives a running thread
    if (ring_ready_)
        io_uring_queue_exit(&ring_);
    for (int fd : {notify_fd_, wake_fd_})
        if (fd >= 0)
            ::close(fd);
}

void UringInstance::start_completion_thread() {
    std::lock_guard guard(start_mutex_);
    if (thread_started_)
        return;
    completion_thread_ = std::thread([this] {
        completion_loop();
        std::lock_guard finished_guard(finished_mutex_);
        finished_ = true;
        finished_cv_.notify_all();
    });
    thread_started_ = true;
}

bool UringInstance::stop_and_join() {
    stop_requested_.store(true);
    if (wake_fd_ >= 0)
        wake_completion_thread();
    std::lock_guard guard(start_mutex_);
    if (!completion_thread_.joinable())
        return true;
    {
        std::unique_lock finished_lock(finished_mutex_);
        if (!finished_cv_.wait_for(finished_lock, stop_join_limit(), [this] { return finished_; })) {
            finished_lock.unlock();
            completion_thread_.detach();
            return false;
        }
    }
    completion_thread_.join();
    return true;
}

int UringInstance::flush_locked() {
    int result = io_uring_submit(&ring_);
    if (result < 0)
        entries_left_.store(true);  // pushed again by the completion thread
    return result;
}

io_uring_sqe* UringInstance::get_sqe_locked() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (!sqe) {
        // Entries queued but not yet consumed by the kernel (SQPOLL, or an earlier refused
        // submit): push them and try once more.
        flush_locked();
        sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
}

uint32_t UringInstance::ring_room() const noexcept { return ring_.cq.ring_entries - reserved_completions; }

int UringInstance::submit_locked(io_uring_sqe* const* entries, unsigned count) {
    int result = io_uring_submit(&ring_);
    if (result >= 0 || result == -EBUSY || result == -EAGAIN || result == -EINTR) {
        // Submitted, or refused for the moment (completions held back in the kernel, say): then
        // the entries stay queued and the completion thread, woken here, brings the completions
        // in and pushes them. Either way their completions will come.
        if (result < 0) {
            entries_left_.store(true);
            wake_completion_thread();
        }
        in_ring_.fetch_add(count);
        return 0;
    }
    // The kernel refuses io_uring_enter for good (for example a seccomp policy): the entries
    // were not consumed, so neutralise them before their owner is failed and freed.
    for (unsigned i = 0; i < count; ++i) {
        io_uring_prep_nop(entries[i]);
        io_uring_sqe_set_data64(entries[i], kIgnoredTag);
    }
    return -result;
}

int UringInstance::submit_one_locked(RingTransfer* op) {
    io_uring_sqe* sqe = get_sqe_locked();
    if (!sqe)
        return EBUSY;
    int fd = op->file->ring_fd();
    uint64_t remaining = std::min(op->size - op->transferred, max_single_transfer);
    // A stream (pipe, FIFO) has no position: offset -1 reads and writes at its own place.
    uint64_t at = op->offset == RingTransfer::kNoPosition ? uint64_t(-1) : uint64_t(op->offset) + op->transferred;
    switch (op->kind) {
        case RequestKind::Read:
            io_uring_prep_read(sqe, fd, op->buffer() + op->transferred, unsigned(remaining), at);
            break;
        case RequestKind::Write:
            io_uring_prep_write(sqe, fd, op->buffer() + op->transferred, unsigned(remaining), at);
            break;
        default:
            io_uring_prep_fsync(sqe, fd, op->data_only ? IORING_FSYNC_DATASYNC : 0);
            break;
    }
    io_uring_sqe_set_data(sqe, op);
    handed_to_kernel(op);
    return submit_locked(&sqe, 1);
}

int UringInstance::submit(RingTransfer* op, HandedBack* own) {
    int err;
    {
        std::lock_guard guard(sq_mutex_);
        // Under sq_mutex_: a stopping completion thread sets the flag and then looks for ops
        // under this mutex (drained()), so either it finds this op or this op finds the flag.
        if (stop_requested_.load())
            return ESHUTDOWN;
        if (in_ring_.load() >= ring_room() || !waiting_.empty()) {
            waiting_.push_back(op);  // submitted by whoever reaps the completions that make room
            waiting_count_.store(waiting_.size());
            // The reaper lowers in_ring_ and then reads waiting_count_, without this lock: should
            // the room it made have been missed on both sides, the completion thread takes over.
            if (in_ring_.load() < ring_room())
                wake_completion_thread();
            return 0;
        }
        // Completions made while notifications are off wake nobody: they are switched off only
        // when this thread reaps right after the submit (and, should another thread be reaping
        // then, it wakes the completion thread). A kernel worker may finish an op (a refused
        // fsync, say) before the submit returns, so any other caller keeps them on.
        const bool quiet = own || reaping_here == this;
        if (quiet)
            io_uring_cq_eventfd_toggle(&ring_, false);
        err = submit_one_locked(op);
        if (quiet)
            io_uring_cq_eventfd_toggle(&ring_, true);
        if (err == EBUSY) {
            // Every submission entry is taken by entries the kernel has not consumed yet.
            waiting_.push_back(op);
            waiting_count_.store(waiting_.size());
            wake_completion_thread();
            return 0;
        }
    }
    if (!err && own)
        reap_ready(op, own);
    return err;
}

// A vectored write in the ring: the transfers it carries and the pieces of their buffers.
struct alignas(16) UringInstance::Writes {
    RingTransfer* ops[kMaxWrites];
    iovec pieces[kMaxWrites];
    size_t count;
};

int UringInstance::submit_writes(RingTransfer* const* ops, size_t count) {
    std::unique_ptr<Writes> writes(new Writes);
    writes->count = count;
    for (size_t i = 0; i < count; ++i) {
        writes->ops[i] = ops[i];
        writes->pieces[i] = {ops[i]->buffer(), size_t(ops[i]->size)};
    }
    std::lock_guard guard(sq_mutex_);
    if (stop_requested_.load())  // under sq_mutex_, as in submit()
        return ESHUTDOWN;
    int fd = ops[0]->file->ring_fd();
    if (fd == -1)
        return EBADF;
    if (!waiting_.empty() || in_ring_.load() >= ring_room())
        return EBUSY;
    io_uring_sqe* sqe = get_sqe_locked();
    if (!sqe)
        return EBUSY;
    io_uring_prep_writev(sqe, fd, writes->pieces, unsigned(count), uint64_t(ops[0]->offset));
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(writes.get()) | kWritesBit);
    handed_to_kernel(writes.get());
    if (int err = submit_locked(&sqe, 1))
        return err;
    writes.release();  // the completion's now
    return 0;
}

void UringInstance::finish_writes(Writes* writes, int32_t res, std::vector<RingTransfer*>& continued) {
    std::unique_ptr<Writes> owned(writes);
    uint64_t left = res > 0 ? uint64_t(res) : 0;
    for (size_t i = 0; i < writes->count; ++i) {
        RingTransfer* op = writes->ops[i];
        uint64_t written = std::min(op->size, left);
        left -= written;
        op->transferred = written;
        if (written == op->size)
            op->file->transfer_done(op, written, 0);
        else
            continued.push_back(op);  // on its own now: its count, or its error
    }
}

int UringInstance::submit_request(RingRequest* request, HandedBack* own) {
    unsigned count = request->entries;
    {
        std::lock_guard guard(sq_mutex_);
        if (stop_requested_.load())  // under sq_mutex_, as in submit()
            return ESHUTDOWN;
        if (!waiting_.empty() || in_ring_.load() + count > ring_room() || io_uring_sq_space_left(&ring_) < count)
            return EBUSY;
        io_uring_sqe* entries[RingRequest::kMaxEntries];
        for (unsigned i = 0; i < count; ++i) {
            entries[i] = io_uring_get_sqe(&ring_);
            request->prepare(entries[i], i);
            io_uring_sqe_set_data64(entries[i], reinterpret_cast<uint64_t>(request) | kRequestBit | i);
        }
        handed_to_kernel(request);
        // As in submit(): notifications are off only while this thread reaps right after.
        if (own)
            io_uring_cq_eventfd_toggle(&ring_, false);
        int err = submit_locked(entries, count);
        if (own)
            io_uring_cq_eventfd_toggle(&ring_, true);
        if (err)
            return err;
    }
    if (own)
        reap_ready(request, own);
    return 0;
}

int UringInstance::take_file_slot() {
    std::lock_guard guard(slots_mutex_);
    if (!slots_registered_ && !slots_unavailable_) {
        if (io_uring_register_files_sparse(&ring_, file_slot_count) < 0) {
            slots_unavailable_ = true;
        } else {
            slots_registered_ = true;
            for (unsigned slot = file_slot_count; slot-- > 0;)
                free_slots_.push_back(int(slot));
        }
    }
    if (free_slots_.empty())
        return -1;
    int slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
}

void UringInstance::give_file_slot(int slot) {
    std::lock_guard guard(slots_mutex_);
    free_slots_.push_back(slot);
}

void UringInstance::cancel_file(int fd) {
    std::lock_guard guard(sq_mutex_);
    io_uring_sqe* sqe = get_sqe_locked();
    if (!sqe)
        return;  // the file's operations end when the ring stops
    io_uring_prep_cancel_fd(sqe, fd, IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data64(sqe, kIgnoredTag);
    flush_locked();
}

void UringInstance::finish_unsubmitted(RingTransfer* op, int err) {
    if (op->transferred > 0)
        return op->file->transfer_done(op, op->transferred, 0);
    op->file->transfer_done(op, 0, err);
}

void UringInstance::submit_waiting() {
    std::vector<std::pair<RingTransfer*, int>> refused;
    {
        std::lock_guard guard(sq_mutex_);
        while (!waiting_.empty() && in_ring_.load() < ring_room()) {
            RingTransfer* op = waiting_.front();
            // A file closed while its op waited (close gave up waiting): its descriptor number
            // may already name another file.
            int err = op->file->ring_fd() == -1 ? EBADF : submit_one_locked(op);
            if (err == EBUSY) {
                // No submission entry free now: the completion thread tries again shortly.
                if (!on_completion_thread)
                    wake_completion_thread();
                break;
            }
            waiting_.pop_front();
            if (err)
                refused.emplace_back(op, err);
        }
        waiting_count_.store(waiting_.size());
    }
    // Reported without sq_mutex_: a file hearing of its transfer may wait for locks of its own.
    for (auto [op, err] : refused)
        finish_unsubmitted(op, err);
}

void UringInstance::cancel_waiting() {
    std::deque<RingTransfer*> cancelled;
    {
        std::lock_guard guard(sq_mutex_);
        cancelled.swap(waiting_);
        waiting_count_.store(0);
    }
    for (RingTransfer* op : cancelled)
        finish_unsubmitted(op, ECANCELED);
}

bool UringInstance::handle_completion(RingTransfer* op, int32_t res, HandedBack* own) {
    if (res > 0 && op->kind != RequestKind::Sync) {
        op->transferred += uint64_t(res);
        if (op->to_end) {
            // Only a transfer of nothing ends a read to end of file; a full buffer doubles.
            if (op->transferred < op->size || op->grow())
                return true;
            res = -ENOMEM;
            op->transferred = 0;
        } else if (op->transferred < op->size && !op->first_data) {
            return true;
        }
    }
    // After a partial transfer the count says what was moved; the error shows up next time.
    HandedBack outcome{true, op->transferred, 0};
    if (res < 0 && op->transferred == 0)
        outcome = {true, 0, -res};
    if (own)
        *own = outcome;
    else
        op->file->transfer_done(op, outcome.n, outcome.err);
    return false;
}

void UringInstance::reap_locked(const void* own_tag, HandedBack* own) {
    struct Restore {
        const UringInstance* value;
        ~Restore() { reaping_here = value; }
    } restore{std::exchange(reaping_here, this)};
    std::vector<RingTransfer*> continued;
    for (;;) {
        unsigned head;
        unsigned count = 0;
        uint32_t ops = 0;
        io_uring_cqe* cqe;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            ++count;
            uint64_t tag = io_uring_cqe_get_data64(cqe);
            if (tag & kRequestBit) {
                ++ops;
                auto* request = reinterpret_cast<RingRequest*>(tag & ~uint64_t(15));
                returned_by_kernel(request);
                request->completed(unsigned(tag & (kRequestBit - 1)), cqe->res, request == own_tag ? own : nullptr);
            } else if (tag & kWritesBit) {
                ++ops;
                auto* writes = reinterpret_cast<Writes*>(tag & ~uint64_t(15));
                returned_by_kernel(writes);
                finish_writes(writes, cqe->res, continued);
            } else if (tag != kIgnoredTag) {
                ++ops;
                auto* op = reinterpret_cast<RingTransfer*>(cqe->user_data);
                returned_by_kernel(op);
                if (handle_completion(op, cqe->res, op == own_tag ? own : nullptr))
                    continued.push_back(op);
            }
        }
        if (count) {
            // The head moves once per batch, after every entry of it has been handled; only
            // then is the room of these completions free for other ops.
            io_uring_cq_advance(&ring_, count);
            // Lowered without sq_mutex_, which a submitter holds through its system call; see
            // submit().
            in_ring_.fetch_sub(ops);
            if (!continued.empty()) {
                std::lock_guard guard(sq_mutex_);
                // Short transfers go on first, ahead of ops that have not started.
                waiting_.insert(waiting_.begin(), continued.begin(), continued.end());
                waiting_count_.store(waiting_.size());
                continued.clear();
            }
            if (waiting_count_.load() > 0)
                submit_waiting();
        }
        // Only our own requests can overflow the queue, but should anything be kept back by the
        // kernel, whoever reaps brings it in: nobody is woken for it.
        if (io_uring_cq_has_overflow(&ring_)) {
            io_uring_get_events(&ring_);
            continue;
        }
        // Ops submitted from the waiting list may have completed during their submit.
        if (io_uring_cq_ready(&ring_) == 0)
            return;
    }
}

bool UringInstance::drained() {
    // cq_mutex_ first: no reaper is then between lowering in_ring_ for a short transfer and
    // putting it back on the waiting list. Nothing is submitted meanwhile under sq_mutex_.
    std::lock_guard reaping(cq_mutex_);
    std::lock_guard submitting(sq_mutex_);
    return in_ring_.load() == 0 && waiting_.empty();
}

void UringInstance::reap_ready(const void* own_tag, HandedBack* own) {
    // A write handed to a kernel worker leaves nothing to reap.
    if (completions_visible(ring_) == 0 && !io_uring_cq_has_overflow(&ring_))
        return;
    // Never wait: the completion thread may hold this lock while a file it reports to waits for a
    // lock the caller holds.
    std::unique_lock guard(cq_mutex_, std::try_to_lock);
    if (guard.owns_lock())
        reap_locked(own_tag, own);
    else
        wake_completion_thread();  // the reaper may have looked before these completions came
}

void UringInstance::wake_completion_thread() { signal_eventfd(wake_fd_); }

int UringInstance::duplicate_notify_fd() const noexcept { return ::fcntl(notify_fd_, F_DUPFD_CLOEXEC, 0); }

void UringInstance::loop_watching(bool started) noexcept {
    loop_watchers_.fetch_add(started ? 1 : -1);
    // The thread then looks at the ring and sleeps on the descriptors that are its own now.
    wake_completion_thread();
}

void set_ring_stop_grace(std::chrono::milliseconds grace) {
    stop_grace_ms.store(grace.count(), std::memory_order_relaxed);
}

void end_ring_stop_grace() noexcept { stop_grace_ended.store(true); }

void UringInstance::completion_loop() {
    on_completion_thread = true;
    const auto stop_grace = std::chrono::milliseconds(stop_grace_ms.load(std::memory_order_relaxed));
    bool cancel_sent = false;
    auto stop_started = std::chrono::steady_clock::time_point::max();
    for (;;) {
        int timeout_ms = -1;
        if (stop_requested_.load()) {
            if (drained())
                return;
            auto now = std::chrono::steady_clock::now();
            if (stop_started == std::chrono::steady_clock::time_point::max())
                stop_started = now;
            if (!cancel_sent && (now - stop_started > stop_grace || stop_grace_ended.load())) {
                // File I/O completes on its own; what is still there after the grace period
                // (a read of an empty pipe, say) is cancelled and fails with ECANCELED. Once
                // the process is exiting no result will be delivered: cancel at once.
                {
                    std::lock_guard guard(sq_mutex_);
                    if (io_uring_sqe* sqe = get_sqe_locked()) {
                        io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
                        io_uring_sqe_set_data64(sqe, kIgnoredTag);
                        flush_locked();
                    }
                }
                cancel_waiting();
                cancel_sent = true;
            }
            if (now - stop_started > stop_grace + stop_drain_limit) {
                cancel_waiting();  // continuations queued since the cancel request
                return;  // ops still owned by the kernel are left alone, never freed under it
            }
            timeout_ms = 50;
        }

        {
            std::lock_guard guard(cq_mutex_);
            reap_locked();
        }
        if (entries_left_.exchange(false)) {
            // Entries a refused submit left queued are pushed now that completions made room.
            std::lock_guard guard(sq_mutex_);
            if (io_uring_sq_ready(&ring_) > 0)
                flush_locked();
        }
        if (waiting_count_.load() > 0)
            submit_waiting();
        // A submitter that found the queue busy left its completions to this thread.
        if (completions_visible(ring_) > 0 || io_uring_cq_has_overflow(&ring_))
            continue;

        // Entries still queued after a refused submit, or ops waiting with nothing in the ring
        // to make room: try again shortly rather than sleep.
        bool stalled = entries_left_.load() || (waiting_count_.load() > 0 && in_ring_.load() < ring_room());
        if (stalled && timeout_ms < 0)
            timeout_ms = 1;
        // A loop watching notify_fd_ reaps what the kernel signals; the thread leaves it to the
        // loop, and reaps everything itself once the ring is stopping.
        bool loop_reaps = loop_watchers_.load() > 0 && !stop_requested_.load();
        pollfd waiting[2] = {{wake_fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0}};
        int ready = ::poll(waiting, loop_reaps ? 1 : 2, timeout_ms);
        if (ready < 0 && errno != EINTR)
            return;
        // Reset before reaping, never after.
        for (const pollfd& fd : waiting)
            if (ready > 0 && fd.revents)
                clear_eventfd(fd.fd);
    }
}

}  // namespace vorrel
