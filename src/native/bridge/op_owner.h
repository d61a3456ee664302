// What an operation keeps alive while it runs: the object it was made for.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorrel {

/// Counted references (its holder's, and one for every operation made for it) and the count of
/// its operations in flight, which a closing file waits for.
class OpOwner {
public:
    OpOwner() = default;
    virtual ~OpOwner() = default;
    OpOwner(const OpOwner&) = delete;
    OpOwner& operator=(const OpOwner&) = delete;

    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    /// Drops a reference; the last one destroys the owner, which releases interpreter objects.
    /// Interpreter lock held.
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    /// An operation was made for it (create_op), and one of them finished or was discarded
    /// (first step of its completion: a closing file waits for this count while it may hold the
    /// interpreter lock).
    void op_started() noexcept { in_flight_.fetch_add(1); }
    void op_finished() noexcept { in_flight_.fetch_sub(1); }
    int64_t ops_in_flight() const noexcept { return in_flight_.load(); }

    /// Its failures are raised as the interpreter raises a failed system call's (the class the
    /// errno picks, the system's message) rather than with the engine's classes and texts. Set
    /// before its first operation.
    void use_system_errors() noexcept { system_errors_ = true; }
    bool system_errors() const noexcept { return system_errors_; }

private:
    bool system_errors_ = false;
    std::atomic<long> refs_{1};
    std::atomic<int64_t> in_flight_{0};
};

}  // namespace vorrel
