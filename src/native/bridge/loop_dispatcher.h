// Carries finished operations from I/O threads to the event loop: one drain callback per batch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

namespace vorrel {

struct PendingOp;
class LoopContext;
class UringInstance;

/// One per event loop, in its LoopContext. I/O threads queue finished operations; the first one of a
/// batch wakes the loop, and one drain on the loop's thread builds each result and resolves each
/// future in queueing order.
///
/// How the loop is woken: where the loop can watch a descriptor (add_reader, as asyncio's selector
/// loops and uvloop have), it watches an eventfd of the dispatcher and I/O threads only write to
/// it, without the interpreter lock. Other loops are handed a drain callback through
/// call_soon_threadsafe, which needs the interpreter lock on the I/O thread.
class LoopDispatcher {
    struct Wakeup;  // the eventfd a loop watches (see watch_wakeup_descriptor)
    struct Completion {
        PendingOp* op;
        uint64_t n;
        int err;
    };

public:
    /// On the loop's thread. Throws std::runtime_error
    /// "Failed to get call_soon_threadsafe from loop" when the loop has no such method.
    LoopDispatcher(LoopContext& context, nanobind::handle loop);
    ~LoopDispatcher();

    /// On the loop's thread, interpreter lock held, no ring lock held: an operation that
    /// finished on this thread (it completed while it was submitted), counted as finished
    /// first, as complete_op does. An eager one
    /// (PendingOp::eager), when `resolve_eager`, is resolved now if nothing is queued before it
    /// and its task's allowance lasts, so that its future is done when the call that submitted
    /// it returns; any other is queued, its drain scheduled with the loop's plain call_soon
    /// (no wake-up of the loop needed). Returns the KeyboardInterrupt (or other non-Exception
    /// error) raised while resolving, which the caller raises.
    std::optional<nanobind::python_error> complete_here(PendingOp* op, uint64_t n, int err, bool resolve_eager);

    /// On an I/O thread that finishes operations in a run: the wake-ups its completions owe to
    /// loops watching an eventfd are held back until send() or the end of the scope, so that a
    /// loop is woken once for the run rather than once for its first result.
    class HeldWakeups {
    public:
        HeldWakeups() noexcept;
        ~HeldWakeups();
        HeldWakeups(const HeldWakeups&) = delete;
        HeldWakeups& operator=(const HeldWakeups&) = delete;

        /// Wakes the loops owed a wake-up now; the scope goes on holding later ones.
        void send() noexcept;
        bool empty() const noexcept { return owed_.empty(); }

    private:
        friend class LoopDispatcher;
        /// The loop's thread drains that dispatcher itself right after: no wake-up owed to it.
        void forget(const std::shared_ptr<Wakeup>& wakeup) noexcept;
        HeldWakeups* previous_;
        std::vector<std::shared_ptr<Wakeup>> owed_;
    };

    /// Queues a finished operation: `n` bytes done, or failed with `err` when it is not 0.
    /// Any thread, with or without the interpreter lock: only the operation that starts a new
    /// batch takes the lock, to schedule the drain.
    void post_completion(PendingOp* op, uint64_t n, int err);

    /// The loop's io_uring ring, made or taken over by the loop's context: where the loop can
    /// watch descriptors, it is asked to watch the ring's too, and then reaps the completions the
    /// kernel signals itself and resolves their futures in the same callback, with no hop through
    /// the completion thread. The ring reaped so far, if another, is left to its own thread.
    /// Interpreter lock held, any thread.
    void reap_in_loop(const std::shared_ptr<UringInstance>& ring);

private:
    struct DrainTicket;
    struct ReaderRegistration;
    struct RingWatch;
    struct RingReader;
    using Batch = std::vector<Completion>;

    /// On the loop's thread, while the dispatcher is made: asks the loop to watch an eventfd
    /// of the dispatcher. Leaves the call_soon_threadsafe hand-over when the loop cannot.
    void watch_wakeup_descriptor(nanobind::handle loop);
    /// The loop dropped the eventfd's reader: closed, what is queued is never delivered; still
    /// running (another hand removed the reader), it goes through call_soon_threadsafe.
    void wakeup_unwatched();
    /// The loop could not watch the eventfd: queued results go through call_soon_threadsafe.
    void wakeup_refused();
    /// The batch that waits on the eventfd, if any, is handed over through call_soon (on the
    /// loop's thread) or call_soon_threadsafe instead.
    void resend_signalled(bool on_loop_thread);
    /// The loop no longer reaps the ring it watched: its completion thread does.
    void stop_reaping_ring();
    void schedule_drain(uint64_t drain_number, bool on_loop_thread);
    void drain();
    void ticket_dropped(uint64_t drain_number);
    /// Releases operations that will never be delivered. Interpreter lock held.
    static void discard(Batch& batch);

    LoopContext& context_;  // a scheduled drain holds a reference on it
    nanobind::object call_soon_threadsafe_;  // keeps the loop alive as long as the dispatcher
    nanobind::object call_soon_;
    std::shared_ptr<Wakeup> wakeup_;          // shared with the loop's reader callback
    std::shared_ptr<RingWatch> ring_watch_;   // the ring the loop reaps; interpreter lock
    std::mutex mutex_;                        // guards pending_, scheduled_, signalled_, drain_number_
    Batch pending_;
    bool scheduled_ = false;
    bool signalled_ = false;  // the batch scheduled_ stands for waits on the eventfd
    uint64_t drain_number_ = 0;  // of the drain scheduled last: a ticket with another number is void
    bool delivery_failure_reported_ = false;  // interpreter lock
    // Eager operations the loop's thread may still resolve before one goes through the loop;
    // every drain and every change of submitting task refills it. Without it a task reading
    // cached data in a loop would never let the loop run anything else; counted per task, since
    // only a task that does not yield can hold the loop (thousands of tasks each submitting one
    // read per step all stay eager): a new task taking an eager result starts a new run.
    // Interpreter lock.
    static constexpr uint32_t kEagerRun = 64;
    uint32_t eager_left_ = kEagerRun;
    const void* eager_task_ = nullptr;  // identity only, never dereferenced
};

}  // namespace vorrel
