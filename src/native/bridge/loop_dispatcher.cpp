// The per-loop dispatcher.
#include "bridge/loop_dispatcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "bridge/interpreter_gate.h"
#include "bridge/interpreter_lock.h"
#include "bridge/loop_context.h"
#include "bridge/pending_op.h"
#include "core/process_state.h"
#include "bridge/py_globals.h"
#include "bridge/thread_end.h"
#include "core/eventfd.h"
#include "uring/uring_instance.h"

namespace nb = nanobind;

namespace vorrel {

// Each scheduled drain is a small callable owning a ticket. If the loop discards the callback
// without running it (a loop closed with callbacks still queued), the ticket's destructor runs
// instead, under the interpreter lock, and releases the batch that would otherwise stay queued
// and referenced forever. The ticket holds a reference on the context until then.
struct LoopDispatcher::DrainTicket {
    LoopDispatcher* dispatcher;
    uint64_t drain_number;
    bool ran = false;

    DrainTicket(LoopDispatcher* d, uint64_t n) : dispatcher(d), drain_number(n) { d->context_.retain(); }
    DrainTicket(const DrainTicket&) = delete;
    DrainTicket& operator=(const DrainTicket&) = delete;
    ~DrainTicket() {
        park_if_ended([this] {
            LoopContext& context = dispatcher->context_;
            if (!ran)
                dispatcher->ticket_dropped(drain_number);
            context.release();
        });
    }
};

// The eventfd a loop watches for one dispatcher. The dispatcher writes it from I/O threads; the
// loop's reader callback reads it. Both hold it, so the descriptor stays open until both are gone
// and an I/O thread never writes to a number that already names another file.
struct LoopDispatcher::Wakeup {
    int fd;
    std::atomic<bool> watched{true};  // false once the loop refused or dropped the reader
    // The rest is only used with the interpreter lock held.
    LoopDispatcher* dispatcher = nullptr;  // null once the dispatcher is gone
    bool refused = false;                  // the loop cannot watch descriptors
    bool removal_asked = false;

    explicit Wakeup(int descriptor) : fd(descriptor) {}
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup() { ::close(fd); }
};

// Owned by the reader callback and by the request that adds it. Its destruction means the loop
// will not call the reader (again): the loop was closed, possibly before it even added it, or it
// stopped watching when the dispatcher went.
struct LoopDispatcher::ReaderRegistration {
    std::shared_ptr<Wakeup> wakeup;

    ~ReaderRegistration() {
        if (wakeup->refused)
            return;  // its results already go through call_soon_threadsafe
        wakeup->watched.store(false);
        if (wakeup->dispatcher)
            park_if_ended([this] { wakeup->dispatcher->wakeup_unwatched(); });
    }
};

// The loop's watch of its ring's eventfd, shared by the dispatcher and the reader's
// registration. It has its own duplicate of the descriptor, closed once both are gone, so that a
// reader left on the loop after the ring was replaced never names another file; and only a weak
// reference on the ring, which cleanup() may stop and drop meanwhile. Interpreter lock held.
struct LoopDispatcher::RingWatch {
    std::weak_ptr<UringInstance> ring;
    int fd;
    LoopDispatcher* dispatcher = nullptr;  // null once the loop no longer reaps this ring
    bool counted = false;                  // the ring knows the loop watches (loop_watching)
    bool removal_asked = false;

    RingWatch(const std::shared_ptr<UringInstance>& r, int descriptor) : ring(r), fd(descriptor) {}
    RingWatch(const RingWatch&) = delete;
    RingWatch& operator=(const RingWatch&) = delete;
    ~RingWatch() { ::close(fd); }

    /// The completion thread reaps the ring again.
    void uncount() noexcept {
        if (!std::exchange(counted, false))
            return;
        if (std::shared_ptr<UringInstance> r = ring.lock())
            r->loop_watching(false);
    }
};

// Owned by the reader callback and the request that adds it: its destruction means the loop will
// not call the reader again (it was closed, or it stopped watching).
struct LoopDispatcher::RingReader {
    std::shared_ptr<RingWatch> watch;
    ~RingReader() { watch->uncount(); }
};

namespace {
thread_local LoopDispatcher::HeldWakeups* held_wakeups_of_this_thread = nullptr;

// Runs `step` with a reference held on `context`: interpreter code in it (resolving a future,
// asking the loop) may let another thread drop every other reference. A thread being ended
// lets it go unreleased: nothing more of that thread may run.
template <class Step>
void holding(LoopContext& context, Step&& step) {
    context.retain();
    try {
        step();
    } catch (...) {
        if (!thread_being_ended())
            context.release();
        throw;
    }
    context.release();
}
}  // namespace

LoopDispatcher::HeldWakeups::HeldWakeups() noexcept : previous_(held_wakeups_of_this_thread) {
    held_wakeups_of_this_thread = this;
}

LoopDispatcher::HeldWakeups::~HeldWakeups() {
    send();
    held_wakeups_of_this_thread = previous_;
}

void LoopDispatcher::HeldWakeups::forget(const std::shared_ptr<Wakeup>& wakeup) noexcept {
    std::erase(owed_, wakeup);
}

void LoopDispatcher::HeldWakeups::send() noexcept {
    // The eventfds are held, not their dispatchers: a loop may have drained and dropped its
    // dispatcher meanwhile, and writing to its eventfd then only reaches a reader that ignores it.
    // Nothing is delivered once the interpreter exits (see post_completion).
    if (!interpreter_gate::is_closed())
        for (const std::shared_ptr<Wakeup>& wakeup : owed_)
            signal_eventfd(wakeup->fd);
    owed_.clear();
}

LoopDispatcher::LoopDispatcher(LoopContext& context, nb::handle loop) : context_(context) {
    call_soon_threadsafe_ = nb::steal(PyObject_GetAttr(loop.ptr(), py_globals.call_soon_threadsafe_name));
    if (!call_soon_threadsafe_.is_valid()) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    // Only used from the loop's own thread; a loop without it is served by call_soon_threadsafe.
    call_soon_ = nb::steal(PyObject_GetAttrString(loop.ptr(), "call_soon"));
    if (!call_soon_.is_valid())
        PyErr_Clear();
    pending_.reserve(64);
    watch_wakeup_descriptor(loop);
}

LoopDispatcher::~LoopDispatcher() {
    // Interpreter lock held. Nothing is queued: every queued op holds a reference through its file.
    // The readers are detached before any interpreter code runs here: that code may let the
    // loop's own thread run, whose reader would otherwise take a reference on the context being
    // destroyed and destroy it a second time.
    if (wakeup_)
        wakeup_->dispatcher = nullptr;
    stop_reaping_ring();
    // The loop's methods may hold its last references.
    park_if_ended([this] {
        call_soon_threadsafe_.reset();
        call_soon_.reset();
    });
    if (!wakeup_ || !wakeup_->watched.load())
        return;  // the loop dropped the reader already
    // Wake the reader, which then asks its loop to stop watching (see watch_wakeup_descriptor).
    signal_eventfd(wakeup_->fd);
}

namespace {

// Asks `loop`, through `schedule` (its call_soon or call_soon_threadsafe), to remove its reader
// of `fd` (and with it the descriptor) on its next iteration. The request keeps `owner`, and with
// it the descriptor, until it has run: until then the number cannot name a descriptor watched
// since, whose reader the loop would remove instead. Interpreter lock held.
void schedule_unwatch(nb::handle schedule, nb::handle loop, int fd, std::shared_ptr<void> owner) {
    nb::error_scope keep_pending_error;
    park_if_ended([&] {
        try {
            nb::object remove_reader = loop.attr("remove_reader");
            nb::object request = nb::cpp_function([remove_reader, fd, owner]() { remove_reader(fd); });
            schedule(request);
        } catch (const nb::python_error&) {
            // The loop is closed (it dropped its readers), or has no such method.
        }
        return 0;
    });
}

// On the loop's thread, from the reader of a dispatcher (or ring) that is gone.
void ask_loop_to_stop_watching(int fd, std::shared_ptr<void> owner) {
    nb::error_scope keep_pending_error;
    nb::object loop = nb::steal(running_loop_or_none());
    if (!loop.is_valid() || loop.is_none()) {
        PyErr_Clear();
        return;
    }
    nb::object call_soon = nb::steal(PyObject_GetAttrString(loop.ptr(), "call_soon"));
    if (!call_soon.is_valid()) {
        PyErr_Clear();
        return;
    }
    schedule_unwatch(call_soon, loop, fd, std::move(owner));
}

// Asks the loop, through `schedule` (its call_soon or call_soon_threadsafe), to watch `fd` with
// `reader` and to tell `settled` whether it could. The loop adds the reader itself, from its own
// frames, on its next iteration: add_reader releases the interpreter lock, and a daemon thread
// that asks for it back while the interpreter exits is ended on the spot, which must not happen
// inside native frames. What happens to `fd` before then leaves it readable, which the loop finds.
// False when the request could not be made.
bool schedule_watch(const nb::object& schedule, const nb::object& add_reader, int fd, const nb::object& reader,
                    const nb::object& settled) {
    nb::object descriptor = nb::steal(PyLong_FromLong(fd));
    PyObject* handle = nullptr;
    if (descriptor.is_valid())
        handle = park_if_ended([&] {
            return PyObject_CallFunctionObjArgs(schedule.ptr(), py_globals.watch_descriptor, add_reader.ptr(),
                                                descriptor.ptr(), reader.ptr(), settled.ptr(), nullptr);
        });
    if (!handle) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(handle);
    return true;
}

}  // namespace

void LoopDispatcher::watch_wakeup_descriptor(nb::handle loop) {
    nb::object add_reader = nb::steal(PyObject_GetAttrString(loop.ptr(), "add_reader"));
    if (!add_reader.is_valid() || !call_soon_.is_valid()) {
        PyErr_Clear();
        return;
    }
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return;
    auto wakeup = std::make_shared<Wakeup>(fd);
    wakeup->dispatcher = this;
    auto registration = std::make_shared<ReaderRegistration>();
    registration->wakeup = wakeup;
    nb::object reader = nb::cpp_function([registration]() {
        Wakeup& w = *registration->wakeup;
        // Empty the counter before taking the batch: a batch started after this read writes it again.
        clear_eventfd(w.fd);
        if (w.dispatcher) {
            // Resolving the last op of the last file bound to the loop may drop every other
            // reference to its context.
            LoopDispatcher* dispatcher = w.dispatcher;
            holding(dispatcher->context_, [dispatcher] { dispatcher->drain(); });
        } else if (!w.removal_asked) {
            w.removal_asked = true;
            ask_loop_to_stop_watching(w.fd, registration->wakeup);
        }
    });
    nb::object settled = nb::cpp_function([registration](bool watching) {
        Wakeup& w = *registration->wakeup;
        if (watching)
            return;
        // The loop cannot watch descriptors after all (NotImplementedError, say): its results
        // are handed over with call_soon_threadsafe instead.
        w.refused = true;
        w.watched.store(false);
        if (w.dispatcher)
            w.dispatcher->wakeup_refused();
    });
    if (!schedule_watch(call_soon_, add_reader, fd, reader, settled)) {
        wakeup->dispatcher = nullptr;
        return;
    }
    wakeup_ = std::move(wakeup);
}

void LoopDispatcher::reap_in_loop(const std::shared_ptr<UringInstance>& ring) {
    stop_reaping_ring();
    // Only a loop that watches the dispatcher's eventfd (or is about to) can watch the ring's.
    if (!wakeup_ || !wakeup_->watched.load())
        return;
    nb::object add_reader = nb::steal(PyObject_GetAttrString(context_.loop().ptr(), "add_reader"));
    if (!add_reader.is_valid()) {
        PyErr_Clear();
        return;
    }
    int fd = ring->duplicate_notify_fd();
    if (fd < 0)
        return;
    auto watch = std::make_shared<RingWatch>(ring, fd);
    watch->dispatcher = this;
    auto registration = std::make_shared<RingReader>();
    registration->watch = watch;
    nb::object reader = nb::cpp_function([registration]() {
        RingWatch& w = *registration->watch;
        clear_eventfd(w.fd);  // before reaping: a completion after the reap signals it again
        LoopDispatcher* dispatcher = w.dispatcher;
        std::shared_ptr<UringInstance> ring = w.ring.lock();
        if (!dispatcher || !ring || !ring->alive()) {
            if (!std::exchange(w.removal_asked, true))
                ask_loop_to_stop_watching(w.fd, registration->watch);
            return;
        }
        // As in the dispatcher's own reader: resolving may drop every other reference to the
        // context.
        holding(dispatcher->context_, [&] {
            {
                HeldWakeups held;
                ring->reap_ready();
                held.forget(dispatcher->wakeup_);  // drained right here
            }
            dispatcher->drain();
        });
    });
    nb::object settled = nb::cpp_function([registration](bool watching) {
        // Counted only while the dispatcher still wants it: a ring replaced meanwhile is left to
        // its own thread.
        RingWatch& w = *registration->watch;
        std::shared_ptr<UringInstance> ring = w.ring.lock();
        if (watching && w.dispatcher && ring && !std::exchange(w.counted, true))
            ring->loop_watching(true);
    });
    // Any thread may make the ring: through call_soon_threadsafe.
    if (!schedule_watch(call_soon_threadsafe_, add_reader, fd, reader, settled)) {
        watch->dispatcher = nullptr;
        return;
    }
    ring_watch_ = std::move(watch);
}

void LoopDispatcher::stop_reaping_ring() {
    std::shared_ptr<RingWatch> watch = std::move(ring_watch_);
    if (!watch)
        return;
    watch->dispatcher = nullptr;
    watch->uncount();
    // The loop drops the reader, and with it the duplicate descriptor, on its next iteration. A
    // closed loop refuses: it has dropped its readers already. The loop through its method: a
    // context whose ring is parked has handed its loop over.
    nb::error_scope keep_pending_error;
    nb::object loop = nb::steal(PyObject_GetAttrString(call_soon_threadsafe_.ptr(), "__self__"));
    if (!loop.is_valid()) {
        PyErr_Clear();
        return;
    }
    int fd = watch->fd;
    schedule_unwatch(call_soon_threadsafe_, loop, fd, std::move(watch));
}

void LoopDispatcher::wakeup_refused() {
    // On the loop's thread. A batch started since binding waits on the eventfd, which nobody
    // reads: hand it over the other way.
    resend_signalled(call_soon_.is_valid());
}

void LoopDispatcher::resend_signalled(bool on_loop_thread) {
    uint64_t drain_number;
    {
        std::lock_guard guard(mutex_);
        if (!scheduled_ || !signalled_)
            return;  // nothing queued, or a drain is on its way through call_soon already
        signalled_ = false;
        drain_number = ++drain_number_;
    }
    schedule_drain(drain_number, on_loop_thread);
}

void LoopDispatcher::wakeup_unwatched() {
    // Later completions take the call_soon_threadsafe path. Asking the loop whether it is closed
    // runs interpreter code.
    holding(context_, [this] {
        nb::error_scope keep_pending_error;
        nb::object closed = nb::steal(PyObject_CallMethod(context_.loop().ptr(), "is_closed", nullptr));
        int is_closed = closed.is_valid() ? PyObject_IsTrue(closed.ptr()) : -1;
        if (is_closed < 0)
            PyErr_Clear();
        if (is_closed == 0) {
            // Still running: another hand removed the reader (a removal by a number that names
            // our eventfd now). What waits on the eventfd goes the other way too.
            return resend_signalled(false);
        }
        // Closed: what is queued will never be delivered, and the closed loop refuses the rest.
        Batch dropped;
        {
            std::lock_guard guard(mutex_);
            dropped.swap(pending_);
            scheduled_ = false;
            signalled_ = false;
            ++drain_number_;  // a drain callback still queued in the loop is void
        }
        discard(dropped);
    });
}

std::optional<nb::python_error> LoopDispatcher::complete_here(PendingOp* op, uint64_t n, int err,
                                                              bool resolve_eager) {
    if (op->owner)
        op->owner->op_finished();  // first, as complete_op does
    if (!call_soon_.is_valid()) {
        post_completion(op, n, err);  // a loop without call_soon: as from any thread
        return std::nullopt;
    }
    bool eager = resolve_eager && op->eager;
    if (eager) {
        nb::object task = nb::steal(
            park_if_ended([&] { return PyObject_CallOneArg(py_globals.current_task, context_.loop().ptr()); }));
        if (!task.is_valid())
            PyErr_Clear();
        const void* submitter = task.is_valid() && !task.is_none() ? task.ptr() : nullptr;
        if (submitter != eager_task_) {
            eager_task_ = submitter;
            eager_left_ = kEagerRun;
        }
    }
    uint64_t drain_number = 0;
    {
        std::lock_guard guard(mutex_);
        // Nothing queued before it: resolving it now keeps the order.
        if (eager && !scheduled_ && eager_left_ > 0) {
            --eager_left_;
        } else {
            pending_.push_back({op, n, err});
            if (scheduled_)
                return std::nullopt;  // the drain on its way takes this one too
            scheduled_ = true;
            signalled_ = false;
            drain_number = ++drain_number_;
        }
    }
    if (!drain_number)
        return resolve_op(op, n, err);
    schedule_drain(drain_number, true);
    return std::nullopt;
}

void LoopDispatcher::post_completion(PendingOp* op, uint64_t n, int err) {
    uint64_t drain_number;
    // The eventfd to signal, held here: once the mutex is released, the loop's thread may drain
    // this op (its ring reader drains whatever is queued), drop the context's last reference with
    // it and destroy this dispatcher before the signal is sent.
    std::shared_ptr<Wakeup> wakeup;
    {
        std::lock_guard guard(mutex_);
        pending_.push_back({op, n, err});
        if (scheduled_)
            return;  // the drain on its way takes this one too
        scheduled_ = true;
        // Read under the mutex: a loop that stops watching clears `watched` before it takes
        // the queue, so either it takes this op or this op takes the other path.
        if (wakeup_ && wakeup_->watched.load())
            wakeup = wakeup_;
        signalled_ = wakeup != nullptr;
        drain_number = ++drain_number_;
    }
    if (wakeup) {
        // The loop watches the eventfd: waking it needs no interpreter lock.
        if (HeldWakeups* held = held_wakeups_of_this_thread) {
            try {
                if (std::find(held->owed_.begin(), held->owed_.end(), wakeup) == held->owed_.end())
                    held->owed_.push_back(wakeup);
                return;
            } catch (const std::bad_alloc&) {
                // No room to remember it: wake the loop now.
            }
        }
        // Once the interpreter exits nothing is delivered, as on the call_soon_threadsafe path,
        // even to a loop a daemon thread runs.
        if (!interpreter_gate::is_closed())
            signal_eventfd(wakeup->fd);
        return;
    }
    interpreter_gate::Pass pass;
    if (!pass)
        return;  // the interpreter is exiting: nothing will run the loop again
    InterpreterLock locked;
    schedule_drain(drain_number, false);
}

void LoopDispatcher::schedule_drain(uint64_t drain_number, bool on_loop_thread) {
    nb::object drain_callable;
    PyObject* handle = nullptr;
    try {
        auto ticket = std::make_shared<DrainTicket>(this, drain_number);
        drain_callable = nb::cpp_function([ticket]() {
            ticket->ran = true;
            ticket->dispatcher->drain();
        });
        PyObject* schedule = on_loop_thread ? call_soon_.ptr() : call_soon_threadsafe_.ptr();
        // call_soon runs interpreter code; call_soon_threadsafe also wakes the loop.
        handle = park_if_ended([&] { return PyObject_CallOneArg(schedule, drain_callable.ptr()); });
    } catch (const std::exception&) {
        // No memory for the callback: handled below like a refusal by the loop.
    }
    if (handle) {
        Py_DECREF(handle);
        return;
    }
    // The loop refused the callback (for example because it is closed): report it once per loop,
    // as an error nobody can catch, then drop everything queued, including what other threads
    // added meanwhile.
    if (PyErr_Occurred()) {
        if (delivery_failure_reported_) {
            PyErr_Clear();
        } else {
            delivery_failure_reported_ = true;
            PyErr_WriteUnraisable(call_soon_threadsafe_.ptr());
        }
    }
    Batch dropped;
    {
        std::lock_guard guard(mutex_);
        if (scheduled_ && drain_number_ == drain_number) {
            dropped.swap(pending_);
            scheduled_ = false;
            signalled_ = false;
        }
    }
    discard(dropped);
}

void LoopDispatcher::drain() {
    eager_left_ = kEagerRun;  // the loop got its turn
    Batch batch;
    {
        std::lock_guard guard(mutex_);
        batch.swap(pending_);
        scheduled_ = false;
        signalled_ = false;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        std::optional<nb::python_error> interrupt = resolve_op(batch[i].op, batch[i].n, batch[i].err);
        if (!interrupt)
            continue;
        // Ctrl-C (or SystemExit) landed while a future was resolved: the rest of the batch goes
        // back to the front of the queue for a later drain, and the interruption is raised in
        // the loop, as it would be from any other callback.
        uint64_t drain_number = 0;
        {
            std::lock_guard guard(mutex_);
            pending_.insert(pending_.begin(), batch.begin() + long(i + 1), batch.end());
            if (!scheduled_ && !pending_.empty()) {
                scheduled_ = true;
                drain_number = ++drain_number_;
            }
        }
        if (drain_number)
            schedule_drain(drain_number, call_soon_.is_valid());
        throw std::move(*interrupt);
    }
}

void LoopDispatcher::ticket_dropped(uint64_t drain_number) {
    Batch dropped;
    {
        std::lock_guard guard(mutex_);
        if (!scheduled_ || drain_number_ != drain_number)
            return;
        dropped.swap(pending_);
        scheduled_ = false;
        signalled_ = false;
    }
    // The futures belong to a loop that will never run them again.
    discard(dropped);
}

void LoopDispatcher::discard(Batch& batch) {
    for (const Completion& c : batch)
        discard_completed_op(c.op, c.n, c.err);
    batch.clear();
}

}  // namespace vorrel
