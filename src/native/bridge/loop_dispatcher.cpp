// The per-loop dispatcher and its registry.
#include "bridge/loop_dispatcher.h"

#include <memory>
#include <stdexcept>

#include "bridge/interpreter_gate.h"
#include "bridge/interpreter_lock.h"
#include "bridge/pending_op.h"
#include "bridge/process_state.h"
#include "bridge/py_globals.h"

namespace nb = nanobind;

namespace vorrel {

// Each scheduled drain is a small callable owning a ticket. If the loop discards the callback
// without running it (a loop closed with callbacks still queued), the ticket's destructor runs
// instead, under the interpreter lock, and releases the batch that would otherwise stay queued
// and referenced forever.
struct LoopDispatcher::DrainTicket {
    LoopDispatcher* dispatcher;
    uint64_t generation;
    bool ran = false;

    DrainTicket(LoopDispatcher* d, uint64_t g) : dispatcher(d), generation(g) {}
    DrainTicket(const DrainTicket&) = delete;
    DrainTicket& operator=(const DrainTicket&) = delete;
    ~DrainTicket() {
        if (!ran)
            dispatcher->ticket_dropped(generation);
        dispatcher->release();
    }
};

namespace {
thread_local LoopDispatcher* dispatcher_of_this_thread = nullptr;
}  // namespace

LoopDispatcher::OnLoopThread::OnLoopThread(LoopDispatcher* dispatcher) noexcept
    : previous_(dispatcher_of_this_thread) {
    dispatcher_of_this_thread = dispatcher;
}

LoopDispatcher::OnLoopThread::~OnLoopThread() { dispatcher_of_this_thread = previous_; }

LoopDispatcher::LoopDispatcher(nb::object call_soon_threadsafe, nb::object call_soon)
    : call_soon_threadsafe_(std::move(call_soon_threadsafe)), call_soon_(std::move(call_soon)) {
    pending_.reserve(64);
}

void LoopDispatcher::post_completion(PendingOp* op, uint64_t n, int err) noexcept {
    uint64_t generation;
    {
        std::lock_guard guard(mutex_);
        pending_.push_back({op, n, err});
        if (scheduled_)
            return;  // the drain on its way takes this one too
        scheduled_ = true;
        generation = ++generation_;
    }
    if (dispatcher_of_this_thread == this && call_soon_.is_valid())
        return schedule_drain(generation, true);
    interpreter_gate::Pass pass;
    if (!pass)
        return;  // the interpreter is exiting: nothing will run the loop again
    InterpreterLock locked;
    schedule_drain(generation, false);
}

void LoopDispatcher::schedule_drain(uint64_t generation, bool on_loop_thread) {
    nb::object drain_callable;
    PyObject* handle = nullptr;
    try {
        retain();  // released by the ticket
        auto ticket = std::make_shared<DrainTicket>(this, generation);
        drain_callable = nb::cpp_function([ticket]() {
            ticket->ran = true;
            ticket->dispatcher->drain();
        });
        PyObject* schedule = on_loop_thread ? call_soon_.ptr() : call_soon_threadsafe_.ptr();
        handle = PyObject_CallOneArg(schedule, drain_callable.ptr());
    } catch (const std::exception&) {
        // No memory for the callback: handled below like a refusal by the loop.
    }
    if (handle) {
        Py_DECREF(handle);
        return;
    }
    // The loop refused the callback (for example because it is closed): report it, then drop
    // everything queued, including what other threads added meanwhile.
    if (PyErr_Occurred())
        PyErr_Print();
    Batch dropped;
    {
        std::lock_guard guard(mutex_);
        if (scheduled_ && generation_ == generation) {
            dropped.swap(pending_);
            scheduled_ = false;
        }
    }
    discard(dropped);
}

void LoopDispatcher::drain() {
    Batch batch;
    {
        std::lock_guard guard(mutex_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        std::optional<nb::python_error> interrupt = resolve_op(batch[i].op, batch[i].n, batch[i].err);
        if (!interrupt)
            continue;
        // Ctrl-C (or SystemExit) landed while a future was resolved: the rest of the batch goes
        // back to the front of the queue for a later drain, and the interruption is raised in
        // the loop, as it would be from any other callback.
        uint64_t generation = 0;
        {
            std::lock_guard guard(mutex_);
            pending_.insert(pending_.begin(), batch.begin() + long(i + 1), batch.end());
            if (!scheduled_ && !pending_.empty()) {
                scheduled_ = true;
                generation = ++generation_;
            }
        }
        if (generation)
            schedule_drain(generation, call_soon_.is_valid());
        throw std::move(*interrupt);
    }
}

void LoopDispatcher::ticket_dropped(uint64_t generation) {
    Batch dropped;
    {
        std::lock_guard guard(mutex_);
        if (!scheduled_ || generation_ != generation)
            return;
        dropped.swap(pending_);
        scheduled_ = false;
    }
    // The futures belong to a loop that will never run them again.
    discard(dropped);
}

void LoopDispatcher::discard(Batch& batch) noexcept {
    for (const Completion& c : batch)
        discard_op(c.op);
    batch.clear();
}

namespace {

struct DispatcherRegistry {
    std::mutex mutex;
    std::vector<std::pair<PyObject*, LoopDispatcher*>> entries;  // loop identity, in creation order
};

DispatcherRegistry& registry() { return per_process<DispatcherRegistry>(); }

}  // namespace

void LoopDispatcher::retain() noexcept {
    std::lock_guard guard(registry().mutex);
    ++refs_;
}

void LoopDispatcher::release() noexcept {
    {
        DispatcherRegistry& r = registry();
        std::lock_guard guard(r.mutex);
        if (--refs_ > 0)
            return;
        // Unregistered under the mutex, so a lookup never finds a dispatcher being destroyed.
        std::erase_if(r.entries, [this](auto& entry) { return entry.second == this; });
    }
    delete this;  // releases the loop's method, and with it possibly the loop
}

LoopDispatcher* dispatcher_for_loop(nb::handle loop) {
    DispatcherRegistry& r = registry();
    std::lock_guard guard(r.mutex);
    for (auto& [identity, dispatcher] : r.entries) {
        if (identity == loop.ptr()) {
            ++dispatcher->refs_;
            return dispatcher;
        }
    }

    nb::object method = nb::steal(PyObject_GetAttr(loop.ptr(), py_globals.call_soon_threadsafe_name));
    if (!method.is_valid()) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    // Only used from the loop's own thread; a loop without it is served by call_soon_threadsafe.
    nb::object call_soon = nb::steal(PyObject_GetAttrString(loop.ptr(), "call_soon"));
    if (!call_soon.is_valid())
        PyErr_Clear();
    auto* dispatcher = new LoopDispatcher(std::move(method), std::move(call_soon));
    dispatcher->refs_ = 1;
    r.entries.emplace_back(loop.ptr(), dispatcher);
    return dispatcher;
}

}  // namespace vorrel
