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
    std::vector<LoopRing> unused;
    {
        std::lock_guard guard(mutex_);
        auto it = instances_.find(loop.ptr());
        if (it != instances_.end() && it->second.ring->alive())
            return it->second.ring;
        // Rings no file uses any more: candidates for retirement (checked below, unlocked).
        for (auto& [key, entry] : instances_)
            if (key != loop.ptr() && entry.ring.use_count() == 1)
                unused.push_back(entry);
    }

    // A new ring is about to be made: first retire rings of loops that are gone for good, so
    // that programs running one loop after another do not pile up threads and rings. Asking a
    // loop runs Python code, which may let other threads run: never under the registry's mutex.
    std::vector<LoopRing> retired;
    for (auto& entry : unused) {
        nb::object closed = nb::steal(PyObject_CallMethod(entry.loop.ptr(), "is_closed", nullptr));
        if (!closed.is_valid()) {
            PyErr_Clear();
            continue;
        }
        if (PyObject_IsTrue(closed.ptr()) == 1)
            retired.push_back(std::move(entry));
    }
    unused.clear();

    // Made unlocked too: a failed or unneeded ring is dropped after the mutex is released.
    LoopRing made{nb::borrow(loop), UringInstance::set_up(queue_depth, sqpoll, error)};
    std::shared_ptr<UringInstance> result;
    std::vector<LoopRing> dropped;  // released after the mutex is, with whatever loops they hold
    {
        std::lock_guard guard(mutex_);
        for (auto& entry : retired) {
            auto it = instances_.find(entry.loop.ptr());
            // Still unused: held only by the registry and by `retired`.
            if (it != instances_.end() && it->second.ring == entry.ring && entry.ring.use_count() == 2) {
                instances_.erase(it);
            } else {
                entry.ring.reset();  // the registry still holds it: not the last reference
                dropped.push_back(std::move(entry));
            }
        }
        std::erase_if(retired, [](const LoopRing& entry) { return !entry.ring; });

        auto it = instances_.find(loop.ptr());
        if (it != instances_.end() && it->second.ring->alive()) {
            result = it->second.ring;  // another thread made it meanwhile
            dropped.push_back(std::move(made));
        } else {
            if (it != instances_.end()) {
                dropped.push_back(std::move(it->second));  // stopped by cleanup(): replaced
                instances_.erase(it);
            }
            result = made.ring;
            if (result)
                instances_.emplace(loop.ptr(), std::move(made));
            else
                dropped.push_back(std::move(made));
        }
    }
    stop_all(retired);
    return result;
}

void UringRegistry::stop_all(std::vector<LoopRing>& rings) {
    if (rings.empty())
        return;
    {
        // Completion threads may need the interpreter lock to hand over their last results.
        InterpreterUnlocked unlocked;
        for (auto& entry : rings)
            if (!entry.ring->stop_and_join())
                new std::shared_ptr<UringInstance>(entry.ring);  // its thread still uses it
    }
    // Released outside the registry's mutex: releasing a loop can run any Python code.
    rings.clear();
}

void UringRegistry::shutdown_all() {
    std::vector<LoopRing> stopping;
    {
        std::lock_guard guard(mutex_);
        for (auto& [loop, entry] : instances_)
            stopping.push_back(std::move(entry));
        instances_.clear();
    }
    stop_all(stopping);
}

}  // namespace vorrel
