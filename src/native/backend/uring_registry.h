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
    using Map = std::unordered_map<PyObject*, std::shared_ptr<UringInstance>>;

    /// Stops and joins the instances, then releases their loops. Interpreter lock held.
    static void stop_all(std::vector<std::shared_ptr<UringInstance>>& instances);

    std::mutex mutex_;
    Map instances_;  // keyed by loop identity; each instance holds its loop alive
};

}  // namespace vorrel
