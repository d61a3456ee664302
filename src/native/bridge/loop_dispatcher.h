// Carries results from I/O threads to the event loop: one drain callback per batch.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

namespace vorrel {

/// One per event loop, never destroyed. post() may be called from any thread holding the
/// interpreter lock; the batch is delivered on the loop's thread by one call_soon_threadsafe.
class LoopDispatcher {
public:
    explicit LoopDispatcher(nanobind::object call_soon_threadsafe);

    /// Queues callable(argument) and schedules a drain if none is on its way. Takes both references;
    /// an empty callable or argument releases the other and queues nothing.
    void post(nanobind::object callable, nanobind::object argument);

    /// Number of drains handed to the loop so far (for tests of batching).
    uint64_t drains_scheduled() const { return schedules_; }

private:
    struct DrainTicket;
    using Batch = std::vector<std::pair<nanobind::object, nanobind::object>>;

    void drain(uint64_t generation);
    void ticket_dropped(uint64_t generation);

    nanobind::object call_soon_threadsafe_;  // keeps the loop alive as long as the dispatcher
    std::mutex mutex_;                        // guards pending_, scheduled_, generation_
    Batch pending_;
    bool scheduled_ = false;
    uint64_t generation_ = 0;
    uint64_t schedules_ = 0;
};

/// The dispatcher of `loop`, made and registered on first use. Throws std::runtime_error
/// "Failed to get call_soon_threadsafe from loop" when the loop has no such method.
LoopDispatcher* dispatcher_for_loop(nanobind::handle loop);

}  // namespace vorrel
