// The ring registry: one instance per loop, shut down by cleanup() or at exit.
#include "backend/uring_registry.h"
#include "bridge/interpreter_lock.h"

#include <vector>

#include "core/process_state.h"

namespace nb = nanobind;

namespace vorrel {

UringRegistry& UringRegistry::instance() {
    // Never destroyed: the exit hook has stopped every instance before the interpreter goes,
    // and a forked child abandons the parent's rings to the parent.
    return per_process<UringRegistry>();
}

std::shared_ptr<UringInstance> UringRegistry::acquire_instance(nb::handle loop, uint32_t queue_depth, bool sqpoll,
                                                              int& error) {
    std::vector<std::shared_ptr<UringInstance>> unused;
    {
        std::lock_guard guard(mutex_);
        auto it = instances_.find(loop.ptr());
        if (it != instances_.end() && it->second->alive())
            return it->second;
        // Rings no file uses any more: candidates for retirement (checked below, unlocked).
        for (auto& [key, instance] : instances_)
            if (key != loop.ptr() && instance.use_count() == 1)
                unused.push_back(instance);
    }

    // A new ring is about to be made: first retire rings of loops that are gone for good, so
    // that programs running one loop after another do not pile up threads and rings. Asking a
    // loop runs Python code, which may let other threads run: never under the registry's mutex.
    std::vector<std::shared_ptr<UringInstance>> retired;
    for (auto& instance : unused) {
        nb::object closed = nb::steal(PyObject_CallMethod(instance->event_loop.ptr(), "is_closed", nullptr));
        if (!closed.is_valid()) {
            PyErr_Clear();
            continue;
        }
        if (PyObject_IsTrue(closed.ptr()) == 1)
            retired.push_back(std::move(instance));
    }
    unused.clear();

    // Made unlocked too: a failed or unneeded instance releases its loop reference when dropped.
    std::shared_ptr<UringInstance> made = UringInstance::set_up(loop, queue_depth, sqpoll, error);
    std::shared_ptr<UringInstance> result, dropped;  // dropped after the mutex is released
    {
        std::lock_guard guard(mutex_);
        for (auto& instance : retired) {
            auto it = instances_.find(instance->event_loop.ptr());
            // Still unused: held only by the registry and by `retired`.
            if (it != instances_.end() && it->second == instance && instance.use_count() == 2)
                instances_.erase(it);
            else
                instance.reset();  // the registry still holds it: not the last reference
        }
        std::erase(retired, nullptr);

        auto it = instances_.find(loop.ptr());
        if (it != instances_.end() && it->second->alive()) {
            result = it->second;  // another thread made it meanwhile
            dropped = std::move(made);
        } else {
            if (it != instances_.end()) {
                dropped = std::move(it->second);  // stopped by cleanup(): replaced
                instances_.erase(it);
            }
            result = made;
            if (result)
                instances_.emplace(loop.ptr(), result);
        }
    }
    stop_all(retired);
    return result;
}

void UringRegistry::stop_all(std::vector<std::shared_ptr<UringInstance>>& instances) {
    if (instances.empty())
        return;
    {
        // Completion threads may need the interpreter lock to hand over their last results.
        InterpreterUnlocked unlocked;
        for (auto& instance : instances)
            if (!instance->stop_and_join())
                new std::shared_ptr<UringInstance>(instance);  // its thread still uses it (and its loop)
    }
    // Released outside the registry's mutex: releasing a loop can run any Python code.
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
