// The ring registry: one instance per loop, shut down by cleanup() or at exit.
#include "uring/uring_registry.h"
#include "bridge/interpreter_lock.h"

#include <vector>

#include "bridge/process_state.h"

namespace nb = nanobind;

namespace vorrel {

UringRegistry& UringRegistry::instance() {
    // Never destroyed: the exit hook has stopped every instance before the interpreter goes,
    // and a forked child abandons the parent's rings to the parent.
    return per_process<UringRegistry>();
}

std::shared_ptr<UringInstance> UringRegistry::acquire_instance(nb::handle loop, uint32_t queue_depth, bool sqpoll) {
    std::vector<std::shared_ptr<UringInstance>> abandoned;
    std::shared_ptr<UringInstance> result;
    {
        std::lock_guard guard(mutex_);
        auto it = instances_.find(loop.ptr());
        if (it != instances_.end() && it->second->alive())
            return it->second;
        if (it != instances_.end())
            instances_.erase(it);
        // A new ring is about to be made: first retire rings of loops that are gone for good,
        // so that programs running one loop after another do not pile up threads and rings.
        take_abandoned_locked(abandoned);
        result = UringInstance::set_up(loop, queue_depth, sqpoll);
        if (result)
            instances_.emplace(loop.ptr(), result);
    }
    stop_all(abandoned);
    return result;
}

void UringRegistry::take_abandoned_locked(std::vector<std::shared_ptr<UringInstance>>& out) {
    for (auto it = instances_.begin(); it != instances_.end();) {
        bool unused = it->second.use_count() == 1;
        bool closed = false;
        if (unused) {
            nb::object result = nb::steal(PyObject_CallMethod(it->second->event_loop.ptr(), "is_closed", nullptr));
            if (result.is_valid())
                closed = PyObject_IsTrue(result.ptr()) == 1;
            else
                PyErr_Clear();
        }
        if (unused && closed) {
            out.push_back(std::move(it->second));
            it = instances_.erase(it);
        } else {
            ++it;
        }
    }
}

void UringRegistry::stop_all(std::vector<std::shared_ptr<UringInstance>>& instances) {
    if (instances.empty())
        return;
    {
        // Completion threads may need the interpreter lock to hand over their last results.
        InterpreterUnlocked unlocked;
        for (auto& instance : instances)
            instance->stop_and_join();
    }
    for (auto& instance : instances)
        instance->event_loop.reset();
    instances.clear();
}

void UringRegistry::shutdown_all() {
    std::vector<std::shared_ptr<UringInstance>> stopping;
    {
        std::lock_guard guard(mutex_);
        for (auto& [loop, instance] : instances_)
            stopping.push_back(std::move(instance));
        instances_.clear();
    }
    stop_all(stopping);
}

}  // namespace vorrel
