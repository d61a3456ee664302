// The per-loop context and the one registry that finds it.
#include "bridge/loop_context.h"

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge/interpreter_lock.h"
#include "bridge/pending_op.h"
#include "bridge/py_globals.h"
#include "bridge/thread_end.h"
#include "core/config.h"
#include "core/process_state.h"

namespace nb = nanobind;

namespace vorrel {

/// Every loop with a context or a ring, by identity. A ring outlives its loop's context (a
/// loop whose files all closed keeps its ring for the next ones); while no context holds it,
/// the entry holds the ring and the loop, whose identity must not be reused meanwhile.
struct ContextRegistry {
    struct Entry {
        PyObject* identity;
        LoopContext* context;  // no reference; null while the ring waits for the next context
        nb::object parked_loop;
        std::shared_ptr<UringInstance> parked_ring;
    };

    std::mutex mutex;
    std::vector<Entry> entries;
    LoopContext* last = nullptr;  // one reference: the loop looked up last

    static ContextRegistry& get() { return per_process<ContextRegistry>(); }

    Entry* find(PyObject* identity) {
        for (Entry& entry : entries)
            if (entry.identity == identity)
                return &entry;
        return nullptr;
    }

    /// The context as the one looked up last; mutex held. Returns the context it replaces, whose
    /// reference the caller releases after unlocking.
    LoopContext* make_last(LoopContext* context) {
        ++context->refs_;
        return std::exchange(last, context);
    }
};

namespace {

/// Stops rings with the interpreter lock released (their completion threads may need it to hand
/// over their last results), then drops them and the loops they held.
void stop_and_drop(std::vector<std::pair<nb::object, std::shared_ptr<UringInstance>>>& rings) {
    if (rings.empty())
        return;
    {
        InterpreterUnlocked unlocked;
        for (auto& [loop, ring] : rings)
            if (!ring->stop_and_join())
                new std::shared_ptr<UringInstance>(ring);  // its thread still uses it: kept for good
    }
    rings.clear();  // outside every mutex: releasing a loop can run any Python code
}

/// Rings no context uses, of loops that are closed: retired before a new ring is made, so that
/// programs running one loop after another do not pile up threads and rings.
void retire_rings_of_closed_loops(PyObject* keep) {
    ContextRegistry& r = ContextRegistry::get();
    std::vector<std::pair<nb::object, std::shared_ptr<UringInstance>>> parked;
    {
        std::lock_guard guard(r.mutex);
        for (auto& entry : r.entries)
            if (!entry.context && entry.identity != keep)
                parked.emplace_back(entry.parked_loop, entry.parked_ring);
    }
    // Asking a loop runs Python code: never under the registry's mutex.
    std::vector<std::pair<nb::object, std::shared_ptr<UringInstance>>> retired;
    for (auto& [loop, ring] : parked) {
        nb::object closed = nb::steal(PyObject_CallMethod(loop.ptr(), "is_closed", nullptr));
        if (!closed.is_valid()) {
            PyErr_Clear();
            continue;
        }
        if (PyObject_IsTrue(closed.ptr()) != 1)
            continue;
        std::lock_guard guard(r.mutex);
        ContextRegistry::Entry* entry = r.find(loop.ptr());
        if (entry && !entry->context && entry->parked_ring == ring) {  // still waiting there
            retired.emplace_back(std::move(entry->parked_loop), std::move(entry->parked_ring));
            std::erase_if(r.entries, [&](auto& e) { return &e == entry; });
        }
    }
    parked.clear();
    stop_and_drop(retired);
}

}  // namespace

namespace {

// The future class asyncio's create_future instantiates, or an invalid object.
nb::object stock_future_class() {
    nb::object futures = nb::steal(PyObject_GetAttrString(py_globals.base_events, "futures"));
    nb::object future_class;
    if (futures.is_valid())
        future_class = nb::steal(PyObject_GetAttrString(futures.ptr(), "Future"));
    if (!future_class.is_valid())
        PyErr_Clear();
    return future_class;
}

}  // namespace

LoopContext::LoopContext(nb::handle loop) : loop_(nb::borrow(loop)), fork_count_(fork_count()) {
    nb::object method = nb::steal(PyObject_GetAttr(loop.ptr(), py_globals.create_future_name));
    if (!method.is_valid()) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get create_future from loop");
    }
    // A loop whose futures are not asyncio's own (trio's stand-in) names its counterparts of the
    // future classes the Python layer asks for, and under None the class its create_future makes.
    future_classes_ = nb::steal(PyObject_GetAttrString(loop.ptr(), "_vorrel_future_classes"));
    if (!future_classes_.is_valid() || !PyDict_Check(future_classes_.ptr())) {
        PyErr_Clear();
        future_classes_.reset();
    }
    bool stock = PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == py_globals.base_create_future &&
                 PyMethod_GET_SELF(method.ptr()) == loop.ptr();
    nb::object future_class = stock ? stock_future_class() : nb::object();
    if (!stock && future_classes_.is_valid())
        future_class = nb::borrow(future_class_of(Py_None));
    nb::object kwargs = future_class.is_valid() ? nb::steal(PyDict_New()) : nb::object();
    if (kwargs.is_valid() && PyDict_SetItemString(kwargs.ptr(), "loop", loop.ptr()) == 0) {
        make_future_ = std::move(future_class);
        future_kwargs_ = std::move(kwargs);
    } else {
        PyErr_Clear();  // ask the method instead
        make_future_ = std::move(method);
    }
    dispatcher_ = std::make_unique<LoopDispatcher>(*this, loop);
}

PyObject* LoopContext::future_class_of(PyObject* asked) const {
    if (!future_classes_.is_valid())
        return nullptr;
    PyObject* own = PyDict_GetItemWithError(future_classes_.ptr(), asked);  // borrowed
    if (!own)
        PyErr_Clear();
    return own;
}

nb::handle LoopContext::future_class(nb::handle asked) const {
    PyObject* own = future_class_of(asked.ptr());
    return own ? nb::handle(own) : asked;
}

nb::object LoopContext::make_future() const {
    if (future_kwargs_.is_valid()) {
        // The dict is only read by Future.__init__ and is never seen by anyone else.
        static PyObject* no_args = PyTuple_New(0);
        return nb::steal(
            park_if_ended([&] { return PyObject_Call(make_future_.ptr(), no_args, future_kwargs_.ptr()); }));
    }
    return nb::steal(park_if_ended([&] { return PyObject_CallNoArgs(make_future_.ptr()); }));
}

LoopContext::~LoopContext() {
    // Interpreter lock held. The loop's objects may hold its last references.
    std::shared_ptr<UringInstance> ring = std::move(ring_);
    if (ring && inherited())
        new std::shared_ptr<UringInstance>(std::move(ring));  // the parent's ring: never torn down here
    park_if_ended([this] {
        dispatcher_.reset();
        future_classes_.reset();
        make_future_.reset();
        future_kwargs_.reset();
        loop_.reset();
    });
    if (ring && ring->alive()) {
        // Only a context the registry did not know has a running ring left here.
        std::vector<std::pair<nb::object, std::shared_ptr<UringInstance>>> rings;
        rings.emplace_back(nb::object(), std::move(ring));
        stop_and_drop(rings);
    }
}


bool LoopContext::inherited() const noexcept { return fork_count_ != fork_count(); }

void ReleaseContext::operator()(LoopContext* context) const { context->release(); }

HeldContext LoopContext::of_running_loop() {
    nb::object running = nb::steal(running_loop_or_none());
    if (!running.is_valid() || running.is_none()) {
        PyErr_Clear();
        return nullptr;
    }
    try {
        return HeldContext(of_loop(running));
    } catch (const std::runtime_error&) {
        return nullptr;  // a loop the dispatcher cannot serve
    }
}

LoopContext* LoopContext::of_loop(nb::handle loop) {
    ContextRegistry& r = ContextRegistry::get();
    LoopContext* replaced = nullptr;
    LoopContext* found = nullptr;
    {
        std::lock_guard guard(r.mutex);
        if (r.last && r.last->loop_.ptr() == loop.ptr()) {
            ++r.last->refs_;
            return r.last;
        }
        ContextRegistry::Entry* entry = r.find(loop.ptr());
        if (entry && entry->context) {
            found = entry->context;
            ++found->refs_;
            replaced = r.make_last(found);
        }
    }
    if (found) {
        if (replaced)
            replaced->release();
        return found;
    }

    // Made outside the registry's mutex: the loop's attributes and add_reader run interpreter
    // code, which may release a file and so take that mutex.
    std::unique_ptr<LoopContext> made(new LoopContext(loop));
    nb::object unparked_loop;  // released after unlocking
    {
        std::lock_guard guard(r.mutex);
        ContextRegistry::Entry* entry = r.find(loop.ptr());
        if (entry && entry->context) {
            // The interpreter code above made the same loop's context meanwhile.
            found = entry->context;
            ++found->refs_;
            replaced = r.make_last(found);
        } else {
            found = made.release();
            if (entry) {
                entry->context = found;
                found->ring_ = std::move(entry->parked_ring);
                unparked_loop = std::move(entry->parked_loop);
            } else {
                r.entries.push_back({loop.ptr(), found, nb::object(), nullptr});
            }
            found->refs_ = 1;
            replaced = r.make_last(found);
        }
    }
    if (unparked_loop.is_valid() && found->ring_)
        found->dispatcher_->reap_in_loop(found->ring_);  // the ring the loop's last context left
    if (replaced)
        replaced->release();
    return found;  // `made`, when not used, is dropped here, after the mutex is released
}

void LoopContext::retain() noexcept {
    std::lock_guard guard(ContextRegistry::get().mutex);
    ++refs_;
}

void LoopContext::release() {
    {
        ContextRegistry& r = ContextRegistry::get();
        std::lock_guard guard(r.mutex);
        if (--refs_ > 0)
            return;
        // Unregistered under the mutex, so a lookup never finds a context being destroyed.
        ContextRegistry::Entry* entry = r.find(loop_.ptr());
        if (entry && entry->context == this) {
            if (ring_ && ring_->alive() && !inherited()) {
                entry->context = nullptr;
                entry->parked_ring = std::move(ring_);
                entry->parked_loop = std::move(loop_);
            } else {
                std::erase_if(r.entries, [&](auto& e) { return &e == entry; });
            }
        }
    }
    delete this;  // releases the loop's methods, and with them possibly the loop
}

UringInstance& LoopContext::ring() { return ring_ && ring_->alive() ? *ring_ : renew_ring(); }

UringInstance& LoopContext::renew_ring() {
    // First ring of this loop, or cleanup() stopped the last one.
    retire_rings_of_closed_loops(loop_.ptr());
    if (ring_ && ring_->alive())
        return *ring_;  // made meanwhile, while the retirement let other threads run
    bool sqpoll = config_read(&GlobalConfig::io_uring_sqpoll);
    uint32_t depth = config_read(&GlobalConfig::io_uring_queue_depth);
    int error = 0;
    std::shared_ptr<UringInstance> made = UringInstance::set_up(depth, sqpoll, error);
    if (!made)
        throw BindError(error ? error : ENOMEM, "Failed to set up io_uring");
    try {
        made->start_completion_thread();
    } catch (const std::system_error& e) {
        throw BindError(e.code().value(), "Failed to start an I/O thread");
    }
    // Before the ring is published: asking the loop runs interpreter code, during which another
    // thread's cleanup() could stop and drop a published ring under the caller.
    dispatcher_->reap_in_loop(made);
    std::shared_ptr<UringInstance> stopped;  // released after unlocking: its thread has ended
    std::lock_guard guard(ring_mutex_);
    stopped = std::exchange(ring_, std::move(made));
    return *ring_;
}

int LoopContext::submit_from_any_thread(RingTransfer* transfer) {
    // Under the lock, so that the loop's thread cannot drop the ring meanwhile (its teardown must
    // never run on its own completion thread).
    std::lock_guard guard(ring_mutex_);
    return ring_ ? ring_->submit(transfer) : ESHUTDOWN;
}

int LoopContext::submit_writes_from_any_thread(RingTransfer* const* writes, size_t count) {
    std::lock_guard guard(ring_mutex_);  // as in submit_from_any_thread
    return ring_ ? ring_->submit_writes(writes, count) : ESHUTDOWN;
}

void LoopContext::reap_ring_from_any_thread() {
    std::shared_ptr<UringInstance> ring;
    {
        std::lock_guard guard(ring_mutex_);
        ring = ring_;
    }
    // Without ring_mutex_: a completion reaped here may submit the next operation.
    if (ring)
        ring->reap_ready();
}

void LoopContext::retire_closed_loops() {
    ContextRegistry& r = ContextRegistry::get();
    LoopContext* last = nullptr;
    {
        std::lock_guard guard(r.mutex);
        last = r.last;
        if (last)
            ++last->refs_;
    }
    if (last) {
        // Asking the loop runs Python code: outside the mutex, on a reference of our own.
        nb::object closed = nb::steal(PyObject_CallMethod(last->loop_.ptr(), "is_closed", nullptr));
        if (!closed.is_valid())
            PyErr_Clear();
        LoopContext* dropped = nullptr;
        if (closed.is_valid() && PyObject_IsTrue(closed.ptr()) == 1) {
            std::lock_guard guard(r.mutex);
            if (r.last == last)
                dropped = std::exchange(r.last, nullptr);
        }
        if (dropped)
            dropped->release();
        last->release();
    }
    retire_rings_of_closed_loops(nullptr);
}

void LoopContext::stop_rings() {
    ContextRegistry& r = ContextRegistry::get();
    std::vector<std::pair<nb::object, std::shared_ptr<UringInstance>>> stopping;
    {
        std::lock_guard guard(r.mutex);
        for (auto& entry : r.entries) {
            if (entry.context) {
                // Taken from the context now, with the interpreter lock: its next operation
                // makes a new ring.
                std::lock_guard ring_guard(entry.context->ring_mutex_);
                if (entry.context->ring_)
                    stopping.emplace_back(nb::object(), std::move(entry.context->ring_));
            } else {
                stopping.emplace_back(std::move(entry.parked_loop), std::move(entry.parked_ring));
            }
        }
        std::erase_if(r.entries, [](auto& e) { return !e.context; });
    }
    stop_and_drop(stopping);
}

}  // namespace vorrel
