// The reservoir of idle worker threads.
#include "backend/worker_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/process_state.h"

namespace vorrel::worker_threads {
namespace {

// How long an idle thread waits for a new file before it exits, and how many may wait.
std::atomic<std::chrono::milliseconds::rep> idle_lifetime_ms{2000};
constexpr size_t max_idle = 64;

struct Slot {
    std::condition_variable wake;
    std::function<void()> job;
};

struct Reservoir {
    std::mutex mutex;
    std::vector<Slot*> idle;  // most recently parked last: reused first, so others can expire
};

// Never destroyed: idle threads may still be waiting on it while the process exits.
Reservoir& reservoir() { return per_process<Reservoir>(); }

void thread_main(std::function<void()> job) {
    Slot slot;
    for (;;) {
        job();
        job = nullptr;

        Reservoir& r = reservoir();
        std::unique_lock lock(r.mutex);
        if (r.idle.size() >= max_idle)
            return;
        r.idle.push_back(&slot);
        auto lifetime = std::chrono::milliseconds(idle_lifetime_ms.load(std::memory_order_relaxed));
        bool handed = slot.wake.wait_for(lock, lifetime, [&] { return bool(slot.job); });
        if (!handed) {
            std::erase(r.idle, &slot);
            return;
        }
        job = std::move(slot.job);
        slot.job = nullptr;
    }
}

}  // namespace

void run(std::function<void()> job) {
    Reservoir& r = reservoir();
    {
        std::lock_guard lock(r.mutex);
        if (!r.idle.empty()) {
            Slot* slot = r.idle.back();
            r.idle.pop_back();
            slot->job = std::move(job);
            slot->wake.notify_one();
            return;
        }
    }
    std::thread(thread_main, std::move(job)).detach();
}

void set_idle_lifetime(std::chrono::milliseconds lifetime) {
    idle_lifetime_ms.store(lifetime.count(), std::memory_order_relaxed);
}

}  // namespace vorrel::worker_threads
