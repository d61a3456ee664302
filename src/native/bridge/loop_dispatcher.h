// Carries finished operations from I/O threads to the event loop: one drain callback per batch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nanobind/nanobind.h>

namespace vorrel {

struct PendingOp;
class LoopContext;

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

    /// Marks the calling thread, which holds the interpreter lock, as running this dispatcher's
    /// loop for the scope's lifetime: a batch started inside is scheduled with the loop's plain
    /// call_soon, which needs no wake-up of the loop. Eager operations (PendingOp::eager) that
    /// complete inside while nothing is queued are kept back and resolved by resolve_held(), so
    /// that their futures are done when the call that submitted them returns.
    /// Called on the loop's thread, interpreter lock held, as `task` (the loop's current task,
    /// or null) submits an eager operation: a new task starts a new run of eager results.
    void note_eager_submitter(const void* task) noexcept {
        if (task != eager_task_) {
            eager_task_ = task;
            eager_left_ = kEagerRun;
        }
    }

    class OnLoopThread {
    public:
        explicit OnLoopThread(LoopDispatcher* dispatcher) noexcept;
        /// Operations still held (resolve_held() was not reached) go to the dispatcher's queue.
        ~OnLoopThread();
        OnLoopThread(const OnLoopThread&) = delete;
        OnLoopThread& operator=(const OnLoopThread&) = delete;

        /// Ends the scope and resolves the operations it held, in completion order. Call it
        /// once the ring's locks are released: resolving runs interpreter code. Throws the
        /// KeyboardInterrupt (or other non-Exception error) raised meanwhile, after queueing the
        /// rest on the dispatcher.
        void resolve_held();

    private:
        friend class LoopDispatcher;
        void leave() noexcept;

        LoopDispatcher* dispatcher_;
        OnLoopThread* previous_;
        bool left_ = false;
        std::vector<Completion> held_;
    };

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
        HeldWakeups* previous_;
        std::vector<std::shared_ptr<Wakeup>> owed_;
    };

    /// Queues a finished operation: `n` bytes done, or failed with `err` when it is not 0.
    /// Any thread, with or without the interpreter lock: only the operation that starts a new
    /// batch takes the lock, to schedule the drain.
    void post_completion(PendingOp* op, uint64_t n, int err);

private:
    struct DrainTicket;
    struct ReaderRegistration;
    using Batch = std::vector<Completion>;

    /// On the loop's thread, while the dispatcher is made: asks the loop to watch an eventfd
    /// of the dispatcher. Leaves the call_soon_threadsafe hand-over when the loop cannot.
    void watch_wakeup_descriptor(nanobind::handle loop);
    /// The loop dropped the eventfd's reader (it was closed): what is queued is never delivered.
    void wakeup_unwatched();
    /// The loop could not watch the eventfd: queued results go through call_soon_threadsafe.
    void wakeup_refused();
    void schedule_drain(uint64_t drain_number, bool on_loop_thread);
    /// Puts results an OnLoopThread scope held at the front of the queue and schedules the
    /// drain. On the loop's thread; empties `held`.
    void queue_first(Batch& held);
    void drain();
    void ticket_dropped(uint64_t drain_number);
    /// Releases operations that will never be delivered. Interpreter lock held.
    static void discard(Batch& batch);

    LoopContext& context_;  // a scheduled drain holds a reference on it
    nanobind::object call_soon_threadsafe_;  // keeps the loop alive as long as the dispatcher
    nanobind::object call_soon_;
    std::shared_ptr<Wakeup> wakeup_;          // shared with the loop's reader callback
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
    // read per step all stay eager). Interpreter lock.
    static constexpr uint32_t kEagerRun = 64;
    uint32_t eager_left_ = kEagerRun;
    const void* eager_task_ = nullptr;  // identity only, never dereferenced
};

}  // namespace vorrel
