// The per-loop dispatcher and its registry.
#include "bridge/loop_dispatcher.h"

#include <memory>
#include <stdexcept>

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
    }
};

LoopDispatcher::LoopDispatcher(nb::object call_soon_threadsafe)
    : call_soon_threadsafe_(std::move(call_soon_threadsafe)) {
    pending_.reserve(64);
}

void LoopDispatcher::post(nb::object callable, nb::object argument) {
    if (!callable.is_valid() || !argument.is_valid())
        return;  // the other reference is released by its destructor

    uint64_t generation;
    {
        std::lock_guard guard(mutex_);
        pending_.emplace_back(std::move(callable), std::move(argument));
        if (scheduled_)
            return;  // the drain on its way takes this pair too
        scheduled_ = true;
        generation = ++generation_;
        ++schedules_;
    }

    auto ticket = std::make_shared<DrainTicket>(this, generation);
    nb::object drain_callable = nb::cpp_function([ticket]() {
        ticket->ran = true;
        ticket->dispatcher->drain(ticket->generation);
    });
    ticket.reset();

    PyObject* handle = PyObject_CallOneArg(call_soon_threadsafe_.ptr(), drain_callable.ptr());
    if (handle) {
        Py_DECREF(handle);
        return;
    }

    // The loop refused the callback (for example because it is closed): report it, then drop
    // everything queued, including pairs other threads added meanwhile.
    PyErr_Print();
    Batch dropped;
    {
        std::lock_guard guard(mutex_);
        if (scheduled_ && generation_ == generation) {
            dropped.swap(pending_);
            pending_.reserve(dropped.capacity());
            scheduled_ = false;
        }
    }
    // `dropped` and then `drain_callable` are released here, under the interpreter lock.
}

void LoopDispatcher::drain(uint64_t) {
    Batch batch;
    {
        std::lock_guard guard(mutex_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    for (auto& [callable, argument] : batch) {
        PyObject* result = PyObject_CallOneArg(callable.ptr(), argument.ptr());
        if (result)
            Py_DECREF(result);
        else
            PyErr_Print();  // e.g. set_result on a cancelled future; the others still run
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
    // The futures belong to a loop that will never run them; their references go here.
}

namespace {

struct DispatcherRegistry {
    std::mutex mutex;
    std::vector<std::pair<PyObject*, LoopDispatcher*>> entries;  // loop identity, never removed
};

DispatcherRegistry& registry() {
    static DispatcherRegistry* instance = new DispatcherRegistry();
    return *instance;
}

}  // namespace

LoopDispatcher* dispatcher_for_loop(nb::handle loop) {
    DispatcherRegistry& r = registry();
    std::lock_guard guard(r.mutex);
    for (auto& [identity, dispatcher] : r.entries)
        if (identity == loop.ptr())
            return dispatcher;

    nb::object method = nb::steal(PyObject_GetAttr(loop.ptr(), py_globals.call_soon_threadsafe_name));
    if (!method.is_valid()) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    auto* dispatcher = new LoopDispatcher(std::move(method));
    r.entries.emplace_back(loop.ptr(), dispatcher);
    return dispatcher;
}

}  // namespace vorrel
