// What the engine keeps for one event loop, found through one registry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <nanobind/nanobind.h>

#include "bridge/loop_dispatcher.h"
#include "uring/uring_instance.h"

namespace vorrel {

/// The loop lacks a resource its I/O needs (a descriptor or memory for the ring, a thread): the
/// operation's future fails with the OSError of `err`.
class BindError : public std::runtime_error {
public:
    BindError(int err, const char* message) : std::runtime_error(message), err(err) {}
    int err;
};

class LoopContext;

/// Gives back the reference on a context a holder owns.
struct ReleaseContext {
    void operator()(LoopContext* context) const;
};
using HeldContext = std::unique_ptr<LoopContext, ReleaseContext>;


/// One per event loop while something uses it: how to make the loop's futures, the dispatcher
/// that hands it results (with its allowance of eager results), and the loop's io_uring ring,
/// made when first needed. Files and filesystem requests hold a counted reference.
///
/// The registry holds one more reference, on the context of the loop looked up last, so that
/// files opened and closed in turn do not make it again. A context whose last reference goes
/// leaves its ring (still running) to the registry, which hands it to the loop's next context,
/// or stops it once the loop is closed and another ring is made, or at cleanup().
class LoopContext {
public:
    /// The context of `loop` with one reference for the caller, made on first use. Interpreter
    /// lock held. Throws std::runtime_error when the loop lacks create_future or
    /// call_soon_threadsafe.
    static LoopContext* of_loop(nanobind::handle loop);

    /// of_loop() of the running loop, its reference owned by the result; empty when no loop
    /// runs or the dispatcher cannot serve it (the caller then leaves the call to threads).
    static HeldContext of_running_loop();

    /// Stops every ring and lets the loops the registry held for them go; the contexts stay and
    /// make new rings when asked. Interpreter lock held; released while threads are joined.
    static void stop_rings();

    /// Lets the engine's hold on closed loops go now rather than when the next ring is made: the
    /// registry's reference on the context looked up last, if its loop is closed, and the rings
    /// no context uses of closed loops (stopped). Interpreter lock held; released while threads
    /// are joined.
    static void retire_closed_loops();

    LoopContext(const LoopContext&) = delete;
    LoopContext& operator=(const LoopContext&) = delete;
    /// Only through release(), or for a context made and never registered.
    ~LoopContext();

    void retain() noexcept;
    /// The last release (interpreter lock held) destroys the context, which may free the loop.
    void release();

    nanobind::handle loop() const noexcept { return loop_; }
    bool serves(nanobind::handle loop) const noexcept { return loop_.is(loop); }
    /// A new pending future of the loop, as its create_future() would make it; invalid with the
    /// Python error set on failure.
    nanobind::object make_future() const;
    /// The class to make a future of when the Python layer asks for `asked`: the loop's own
    /// counterpart where it names one, else `asked`.
    nanobind::handle future_class(nanobind::handle asked) const;
    LoopDispatcher& dispatcher() noexcept { return *dispatcher_; }

    /// The ring with its completion thread running: made on first use, and again after
    /// cleanup() stopped it. Interpreter lock held. Throws BindError.
    UringInstance& ring();
    /// The ring as it is (null before the first ring(), maybe stopped), on the loop's thread.
    UringInstance* ring_if_made() const noexcept { return ring_.get(); }
    /// Submits `transfer` into the ring from any thread (a completion releasing the next
    /// operation): the ring cannot be replaced meanwhile. 0, or the errno of the refusal.
    int submit_from_any_thread(RingTransfer* transfer);
    /// The same for writes that go as one (UringInstance::submit_writes).
    int submit_writes_from_any_thread(RingTransfer* const* writes, size_t count);
    /// Reaps what the ring has completed, from any thread: a file closing waits for its
    /// operations, which the loop's thread, blocked or not running, may be the one to reap.
    void reap_ring_from_any_thread();

    /// True in the child of a fork made after the context: its ring and threads are the parent's.
    bool inherited() const noexcept;

private:
    explicit LoopContext(nanobind::handle loop);
    /// The loop's own class for `asked` (borrowed), or null.
    PyObject* future_class_of(PyObject* asked) const;
    UringInstance& renew_ring();
    friend struct ContextRegistry;

    nanobind::object loop_;
    // A loop that keeps asyncio's own create_future, which only returns
    // asyncio.Future(loop=loop), gets its futures from the future class directly: the same
    // object, without a Python-level call per operation. Other loops (uvloop, subclasses that
    // override create_future) are asked through their create_future.
    nanobind::object make_future_;  // the loop's create_future, or the future class
    nanobind::object future_kwargs_;  // {"loop": loop} when make_future_ is the future class
    nanobind::object future_classes_;  // the loop's _vorrel_future_classes, if any
    std::unique_ptr<LoopDispatcher> dispatcher_;
    // Guards ring_ against submissions from completion threads while the loop's thread replaces
    // it; the loop's thread reads it without the lock (only it writes, with the interpreter lock).
    // Its place in the lock order: core/lock_order.h.
    std::mutex ring_mutex_;
    std::shared_ptr<UringInstance> ring_;
    long refs_ = 0;  // guarded by the registry's mutex
    uint64_t fork_count_;
};

}  // namespace vorrel
