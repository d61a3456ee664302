// The process-wide map from event loop to its ring instance.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nanobind/nanobind.h>

#include "uring/uring_instance.h"

namespace vorrel {

class UringRegistry {
public:
    static UringRegistry& instance();

    /// The loop's alive instance, made on first use; empty when a ring cannot be set up, with
    /// the errno in `error`. Interpreter lock held.
    std::shared_ptr<UringInstance> acquire_instance(nanobind::handle loop, uint32_t queue_depth, bool sqpoll,
                                                    int& error);

    /// Stops and joins every instance and releases the loops they hold; the registry stays usable.
    /// Interpreter lock held; it is released while completion threads are joined.
    void shutdown_all();

private:
    /// A loop's ring, with a reference that keeps the loop (and so its identity) alive.
    struct LoopRing {
        nanobind::object loop;
        std::shared_ptr<UringInstance> ring;
    };
    using Map = std::unordered_map<PyObject*, LoopRing>;

    /// Stops and joins the rings, then releases their loops. Interpreter lock held.
    static void stop_all(std::vector<LoopRing>& rings);

    std::mutex mutex_;
    Map instances_;  // keyed by loop identity
};

}  // namespace vorrel
