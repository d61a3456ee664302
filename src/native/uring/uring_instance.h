// One io_uring ring with its completion thread, shared by the files of a loop.
#pragma once

#include <liburing.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "uring/ring_transfer.h"

namespace vorrel {

class RingRequest;

/// How long a stopping completion thread lets operations in flight finish before it cancels
/// them (1 s unless set at import).
void set_ring_stop_grace(std::chrono::milliseconds grace);

/// From now on every stopping ring cancels what is still in flight at once, without its grace
/// period: the process is exiting and no result will be delivered any more. Any thread.
void end_ring_stop_grace() noexcept;

class UringInstance {
public:
    /// Ring user data: kIgnoredTag marks our own entries whose completion nobody waits for
    /// (cancel requests, no-ops), kRequestBit (with the entry's index in the bits below it) a
    /// RingRequest; anything else is a RingTransfer.
    static constexpr uint64_t kIgnoredTag = 1;
    static constexpr uint64_t kRequestBit = 8;
    /// Without kRequestBit: a vectored write of several transfers (see submit_writes).
    static constexpr uint64_t kWritesBit = 4;

    /// A ring of `queue_depth` entries, no thread yet.
    /// Empty on any set-up failure, with nothing left behind and the errno in `error`.
    static std::shared_ptr<UringInstance> set_up(uint32_t queue_depth, bool sqpoll, int& error);

    UringInstance() = default;
    ~UringInstance();
    UringInstance(const UringInstance&) = delete;
    UringInstance& operator=(const UringInstance&) = delete;

    /// Starts the completion thread once; throws std::system_error when it cannot be created
    /// (a later call tries again).
    void start_completion_thread();

    /// Marks the instance stopped, wakes the completion thread and joins it. The thread first
    /// cancels and reaps every operation still in the ring, so no future is left behind, whether
    /// or not a loop was reaping it.
    /// A completion may need whatever the caller holds (the interpreter lock, say): never call
    /// this while holding anything a completion takes.
    /// False when the thread did not end within its bound: it is then detached and still uses
    /// the instance, which the caller must keep alive for good.
    bool stop_and_join();

    /// False once the instance is stopping: a file then attaches to its loop's new ring.
    bool alive() const { return !stop_requested_.load(std::memory_order_acquire); }

    /// Holds submissions back while the caller closes a file's descriptor: a transfer of that file
    /// still waiting for room must never be submitted with a number that names another file.
    std::unique_lock<std::mutex> pause_submissions() { return std::unique_lock(sq_mutex_); }

    /// Queues the transfer's read, write or fsync on its file and submits it, or keeps it waiting
    /// until the completion queue has room for it. Returns 0 (its file then hears how it ended),
    /// or the errno that the caller reports (ESHUTDOWN: the ring is stopping; others: the kernel
    /// refused to submit). With `own`, the calling thread reaps the completions already there
    /// right after the submit (unless another thread is reaping: the completion thread is then
    /// woken), and the op's own completion, when among them, is put in `own` rather than handed
    /// to its file: the caller finishes it.
    int submit(RingTransfer* op, HandedBack* own = nullptr);

    /// Submits `count` writes of one file as one vectored write, each going on where the one
    /// before it ends (none started yet, at most kMaxWrites). Each is handed to its file as it
    /// would be alone; after a short or failed vectored write, those not written in full go on
    /// one by one, so that each hears its own count or error. Returns 0, EBUSY when the ring
    /// cannot take them as one now (the caller submits them one by one), ESHUTDOWN when the ring
    /// is stopping, or the errno of the kernel's refusal.
    static constexpr size_t kMaxWrites = 64;
    int submit_writes(RingTransfer* const* ops, size_t count);

    /// Submits every entry of `request` at once, or none: returns 0, EBUSY when the ring has no
    /// room for them now (no waiting list for requests: the caller serves them another way),
    /// ESHUTDOWN when the ring is stopping, or the errno of the kernel's refusal. Given `own`, the
    /// calling thread then reaps what is there, the request's own outcome going into `own` as in
    /// submit(); without it the request's outcome goes to whoever reaps the ring.
    int submit_request(RingRequest* request, HandedBack* own);

    /// A slot of the ring's table of registered files (made on first use), for requests that
    /// open a file and use it in linked entries; -1 when none is free or the kernel has no such
    /// table. Any thread.
    int take_file_slot();
    void give_file_slot(int slot);

    /// Cancels every operation of descriptor `fd` in the ring: a read of a pipe that nobody feeds
    /// would otherwise outlive its file's close.
    void cancel_file(int fd);

    /// A descriptor that turns readable when completions wait to be reaped, for an event loop to
    /// watch: a duplicate of the eventfd the kernel signals, which the caller closes. -1 when
    /// none can be made.
    int duplicate_notify_fd() const noexcept;
    /// An event loop started (true) or stopped (false) watching such a descriptor. While one
    /// watches, that loop reaps the ring itself when it wakes, and the completion thread only
    /// steps in for what nobody signals (a stalled submission, a busy reaper) and to stop.
    void loop_watching(bool started) noexcept;

    /// Reaps the completions already there, from any thread, handing each to its op; the
    /// completion of `own_tag` (a transfer or a request) goes into `own` instead. Never waits:
    /// when another thread is reaping right now, the completion thread is woken for them.
    void reap_ready(const void* own_tag = nullptr, HandedBack* own = nullptr);

private:
    void completion_loop();
    /// Makes the completion thread look at the ring again, whatever the kernel signalled.
    void wake_completion_thread();
    /// Hands every completion to its op, batch by batch (the queue's head moves once a batch
    /// is handled), bringing in those the kernel kept back when the queue was full; the
    /// completion of `own_tag` goes into `own`. cq_mutex_ held.
    void reap_locked(const void* own_tag = nullptr, HandedBack* own = nullptr);
    /// Hands one completion to its op (or into `own`), unless the transfer came back short and
    /// must be continued: then returns true and the op stays outstanding.
    bool handle_completion(RingTransfer* op, int32_t res, HandedBack* own);
    struct Writes;
    /// Shares out a vectored write's count among its transfers in order: those written in full
    /// are handed to their file, the others go into `continued`.
    void finish_writes(Writes* writes, int32_t res, std::vector<RingTransfer*>& continued);
    /// Submits waiting ops while the completion queue has room for them, then reports those
    /// whose file was closed meanwhile. Takes sq_mutex_ (never hold it when calling).
    void submit_waiting();
    /// Queues one op's read, write or fsync (of what is left of it) and submits it; returns 0
    /// or the errno of a refusal. sq_mutex_ held.
    int submit_one_locked(RingTransfer* op);
    /// Fails every waiting op with ECANCELED (a stopping ring).
    void cancel_waiting();
    /// No op left whose completion will come: none in the ring, none waiting. Takes cq_mutex_
    /// and sq_mutex_ (the completion thread, deciding to end).
    bool drained();
    /// Completions the queue keeps for ops: ops are put in the ring only while in_ring_ stays
    /// below this.
    uint32_t ring_room() const noexcept;
    /// Completes an op that will not reach the ring: the count moved so far, or `err`.
    void finish_unsubmitted(RingTransfer* op, int err);
    /// Takes a submission entry, flushing the queue once when it is full. sq_mutex_ held.
    io_uring_sqe* get_sqe_locked();
    /// Submits what is queued, `entries` (`count` of them) last, and counts them in the ring;
    /// on a refusal that will not pass, turns them into no-ops and returns the errno.
    /// sq_mutex_ held.
    int submit_locked(io_uring_sqe* const* entries, unsigned count);
    /// Submits what is queued, noting a refusal for the completion thread. sq_mutex_ held.
    int flush_locked();

    io_uring ring_{};
    bool ring_ready_ = false;
    std::thread completion_thread_;
    std::mutex finished_mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;  // the completion loop has returned; finished_mutex_
    std::atomic<bool> stop_requested_{false};
    std::mutex start_mutex_;
    bool thread_started_ = false;  // start_mutex_
    std::mutex sq_mutex_;  // submitting threads and the completion thread share the submission queue
    std::mutex cq_mutex_;  // and the completion queue (taken before sq_mutex_, never after)
    int notify_fd_ = -1;  // signalled by the kernel for completions made after their submit
    int wake_fd_ = -1;    // the completion thread's own: stop, stalls, a busy reaper
    // Event loops watching notify_fd_ (see loop_watching): while there is one, the completion
    // thread leaves notify_fd_ to it, unless the ring is stopping.
    std::atomic<int> loop_watchers_{0};

    // The kernel holds completions that do not fit in the completion queue on a list of its own
    // and signals no eventfd for them, so a sleeping completion thread would never hear of
    // them. Ops are therefore only put in the ring while their completions are sure to fit
    // (ring_room()); the others wait here, in order, and are submitted as completions are
    // reaped. What is in flight is what is in the ring and what waits: a stopping completion
    // thread ends once both are empty (drained()).
    // Entries of transfers and requests whose completion is not yet consumed: raised under
    // sq_mutex_, lowered by the reaper under cq_mutex_ alone, so that reaping never waits for a
    // submitter's system call.
    std::atomic<uint32_t> in_ring_{0};
    std::deque<RingTransfer*> waiting_;     // sq_mutex_
    std::atomic<size_t> waiting_count_{0};  // waiting_.size(), for the reaper's look without sq_mutex_
    // A submit was refused for the moment and left entries queued: the completion thread
    // pushes them. Set under sq_mutex_, taken by the completion thread.
    std::atomic<bool> entries_left_{false};

    std::mutex slots_mutex_;
    bool slots_registered_ = false;  // slots_mutex_
    bool slots_unavailable_ = false;  // the kernel refused the table
    std::vector<int> free_slots_;     // slots_mutex_
};

}  // namespace vorrel
