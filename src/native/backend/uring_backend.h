// The io_uring backend: a file whose I/O goes through its event loop's shared ring.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "backend/io_backend.h"
#include "uring/ring_transfer.h"
#include "uring/uring_instance.h"

namespace vorrel {

class IOUringBackend final : public IOBackendBase, public RingFile {
public:
    using IOBackendBase::IOBackendBase;
    ~IOUringBackend() override;

    void close_impl() override;
    void on_op_complete(PendingOp* op, uint64_t n) override;
    void on_op_error(PendingOp* op, int32_t err) override;

    // What the ring asks of the file its transfers work on.
    int ring_fd() const noexcept override { return fd.load(); }
    void transfer_done(RingTransfer* transfer, uint64_t n, int err) override;

protected:
    void ensure_io_ready() override;
    void start_flush(PendingOp* op) override;
    void start_transfer(PendingOp* op, bool ordered) override;
    void start_released_write(PendingOp* op) override;
    /// The loop that reaps the ring may be this very thread, blocked in close().
    void reap_while_waiting() override;

private:
    /// Submits an ordered op now, or queues it behind the ordered op in the ring. False when the
    /// caller submits it.
    bool queue_ordered(PendingOp* op);
    /// An ordered op finished: the next one, which the caller submits, or null.
    PendingOp* next_ordered(PendingOp* finished) noexcept;
    /// Submits an op that a completion released (a flush, the next ordered op), on whichever
    /// thread reaped that completion; returns 0 or the errno of the refusal.
    int submit_released_op(PendingOp* op) noexcept;
    /// Submits ordered ops that the completion of the one before them released.
    void submit_released(PendingOp* op);

    /// A positional write, counted among this file's writes in the ring (false: the caller
    /// submits it), or held back (true) when it goes on where a write still in the ring ends:
    /// writes issued back to back then reach the kernel as one vectored write.
    bool join_write_run(PendingOp* op);
    /// `op` left the ring (or was never submitted): the writes held back meanwhile, which the
    /// caller submits with submit_held (they keep this backend alive).
    std::vector<PendingOp*> leave_write_run(PendingOp* op);
    /// Submits held writes, as one vectored write when the ring takes them so.
    void submit_held(const std::vector<PendingOp*>& held);

    /// A positional write did not complete during its submit: the kernel handed it to a worker
    /// of its own, as it will the file's next ones (see write_route_).
    void note_write_handed_on();
    /// A positional write of a file whose writes the kernel hands to its own workers: queued for
    /// the shared workers (true), or false when the ring takes it.
    bool queue_worker_write(PendingOp* op);
    /// Starts the task that makes the queued writes (worker_writes_running_ set by the caller).
    void start_worker_writes();
    /// On a shared worker: makes the queued writes, and the flushes they free, until none is left.
    void run_worker_writes();

    // The kernel may run writes of one file out of order (one completes at once, another is
    // handed to a kernel worker): appends, and every transfer of a stream, go into the ring one
    // at a time, in issue order. Taken alone.
    std::mutex ordered_mutex_;
    std::deque<PendingOp*> ordered_waiting_;
    bool ordered_running_ = false;

    // Buffered writes of regular files are handed to kernel workers, one wake-up each: a write
    // issued where one still in the ring ends waits for the next one to leave it, and goes with
    // the other writes held meanwhile, as one. Taken alone; it also guards the workers' writes
    // below.
    std::mutex run_mutex_;
    uint32_t run_in_ring_ = 0;          // positional writes of this file in the ring
    uint64_t run_end_ = 0;              // where the last of them (or of the held ones) ends
    std::vector<PendingOp*> run_held_;  // consecutive, each going on where the one before ends
    uint64_t run_held_bytes_ = 0;

    // Where buffered writes cannot complete without waiting (ext4), the kernel hands each one to
    // a worker of its own, which then wakes the completion side once per write: far slower than
    // a plain pwrite on a thread. Once a positional write of this regular file did not complete
    // during its submit, the file's later positional writes go to the shared workers instead:
    // one task at a time makes the ones queued, in issue order and after the file's writes still
    // in the ring, and the flushes they free; their results reach the loop together. The route
    // is decided at the first such write, once; the rest is guarded by run_mutex_.
    enum class WriteRoute : uint8_t { undecided, ring, workers };
    std::atomic<WriteRoute> write_route_{WriteRoute::undecided};
    std::deque<PendingOp*> worker_writes_;
    bool worker_writes_running_ = false;  // a task makes them, or hands their results on
    // The task is in its system calls, on the descriptor: closing waits for it to leave them,
    // and after `workers_closed_` it makes no more (the writes then fail with EBADF, as a ring
    // transfer waiting for a closed file does).
    bool worker_writing_ = false;
    bool workers_closed_ = false;
    std::condition_variable worker_left_;
};

}  // namespace vorrel
