// The reservoir of worker threads and the shared workers.
#include "backend/worker_threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/process_state.h"
#include "core/config.h"

namespace vorrel::worker_threads {
namespace {

// How long an idle thread waits for a new file (or shared task) before it exits, and how many may wait.
std::atomic<std::chrono::milliseconds::rep> idle_lifetime_ms{2000};
constexpr size_t max_idle = 64;
// Shared workers at most; as many threads of the limit are kept for them.
constexpr size_t max_shared = 4;

std::chrono::milliseconds idle_lifetime() {
    return std::chrono::milliseconds(idle_lifetime_ms.load(std::memory_order_relaxed));
}

}  // namespace

// Owned by its thread, which deletes it when it exits.
struct Slot {
    std::condition_variable wake;
    std::function<void()> job;
    bool reserved = false;  // set aside for a file: never exits for idleness
    std::chrono::steady_clock::time_point idle_since;
};

namespace {

struct Reservoir {
    std::mutex mutex;
    size_t threads = 0;       // every worker thread alive: reservoir (busy and idle) and shared
    std::vector<Slot*> idle;  // most recently parked last: reused first, so others can expire
    std::deque<std::function<void()>> shared_tasks;
    std::condition_variable shared_wake;
    size_t shared_threads = 0;
    size_t shared_idle = 0;
};

// Never destroyed: idle threads may still be waiting on it while the process exits.
Reservoir& reservoir() { return per_process<Reservoir>(); }

void thread_main(Slot* slot) {
    Reservoir& r = reservoir();
    std::unique_lock lock(r.mutex);
    for (;;) {
        if (slot->job) {
            std::function<void()> job = std::move(slot->job);
            slot->job = nullptr;
            slot->reserved = false;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            if (r.idle.size() >= max_idle)
                break;
            slot->idle_since = std::chrono::steady_clock::now();
            r.idle.push_back(slot);
            continue;
        }
        if (slot->reserved) {
            // Set aside: it waits for its job. A file that gives it back does not wake it; it
            // notices at the next of these checks and starts counting its idle time.
            slot->wake.wait_for(lock, idle_lifetime());
            continue;
        }
        // Idle, in r.idle: a thread given back by a file sleeps on, counted from then. Given
        // back into a full list, it was woken to exit.
        auto deadline = slot->idle_since + idle_lifetime();
        if (std::find(r.idle.begin(), r.idle.end(), slot) == r.idle.end())
            break;
        if (slot->wake.wait_until(lock, deadline) == std::cv_status::timeout && !slot->job && !slot->reserved &&
            std::chrono::steady_clock::now() >= slot->idle_since + idle_lifetime()) {
            std::erase(r.idle, slot);
            break;
        }
    }
    --r.threads;
    lock.unlock();
    delete slot;
}

void shared_main() {
    Reservoir& r = reservoir();
    std::unique_lock lock(r.mutex);
    for (;;) {
        if (r.shared_tasks.empty()) {
            ++r.shared_idle;
            bool woken = r.shared_wake.wait_for(lock, idle_lifetime(), [&] { return !r.shared_tasks.empty(); });
            --r.shared_idle;
            if (!woken) {
                --r.shared_threads;
                --r.threads;
                return;
            }
        }
        std::function<void()> task = std::move(r.shared_tasks.front());
        r.shared_tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

size_t limit() { return config_read(&GlobalConfig::io_worker_limit); }

}  // namespace

Slot* reserve() {
    Reservoir& r = reservoir();
    std::lock_guard lock(r.mutex);
    if (!r.idle.empty()) {
        Slot* slot = r.idle.back();
        r.idle.pop_back();
        slot->reserved = true;  // no wake-up: it only matters once the thread wakes
        return slot;
    }
    if (r.threads + max_shared >= limit())
        throw std::system_error(EAGAIN, std::generic_category(), "worker thread limit reached");
    auto slot = std::make_unique<Slot>();
    slot->reserved = true;
    std::thread(thread_main, slot.get()).detach();  // throws std::system_error when refused
    ++r.threads;
    return slot.release();
}

void start(Slot* slot, std::function<void()> job) {
    Reservoir& r = reservoir();
    std::lock_guard lock(r.mutex);
    slot->job = std::move(job);
    slot->wake.notify_one();
}

void give_back(Slot* slot) {
    Reservoir& r = reservoir();
    std::lock_guard lock(r.mutex);
    slot->reserved = false;
    slot->idle_since = std::chrono::steady_clock::now();
    if (r.idle.size() < max_idle)
        r.idle.push_back(slot);  // it notices at its next wake-up, or serves another file first
    else
        slot->wake.notify_one();  // no room among the idle: it exits
}

void run_shared(std::function<void()> task) {
    Reservoir& r = reservoir();
    std::lock_guard lock(r.mutex);
    r.shared_tasks.push_back(std::move(task));
    if (r.shared_idle > 0) {
        r.shared_wake.notify_one();
        return;
    }
    // (The limit keeps room for the shared workers; one is started even if it was lowered since.)
    if (r.shared_threads >= max_shared || (r.shared_threads > 0 && r.threads >= limit()))
        return;  // the shared workers there are take it in turn
    try {
        std::thread(shared_main).detach();
    } catch (const std::system_error&) {
        if (r.shared_threads > 0)
            return;  // a refused start never fails a task that existing workers can run
        r.shared_tasks.pop_back();
        throw;
    }
    ++r.shared_threads;
    ++r.threads;
}

void set_idle_lifetime(std::chrono::milliseconds lifetime) {
    idle_lifetime_ms.store(lifetime.count(), std::memory_order_relaxed);
}

}  // namespace vorrel::worker_threads
