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

#include "bridge/loop_dispatcher.h"
#include "core/process_state.h"
#include "core/config.h"

namespace vorrel::worker_threads {
namespace {

// How long an idle thread waits for a new file (or shared task) before it exits, and how many may wait.
std::atomic<std::chrono::milliseconds::rep> idle_lifetime_ms{2000};
constexpr size_t max_idle = 64;

// Quick tasks queued for each shared worker on its way before another is woken.
constexpr size_t quick_shared_tasks_per_worker = 4;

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
    struct SharedTask {
        std::function<void()> run;
        bool urgent;
    };
    std::deque<SharedTask> shared_tasks;
    std::condition_variable shared_wake;
    size_t shared_threads = 0;
    size_t shared_idle = 0;
    size_t shared_wakes_pending = 0;  // notifications no shared worker has woken from yet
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
    // As a file's own workers do: results finished one after another reach their loops with one
    // wake-up, sent before this worker sleeps, before a task that may take long, or once the
    // first of them has waited max_hold.
    constexpr auto max_hold = std::chrono::microseconds(50);
    LoopDispatcher::HeldWakeups held;
    std::chrono::steady_clock::time_point held_since;
    Reservoir& r = reservoir();
    std::unique_lock lock(r.mutex);
    for (;;) {
        if (r.shared_tasks.empty() && !held.empty()) {
            lock.unlock();
            held.send();
            lock.lock();
            continue;
        }
        if (r.shared_tasks.empty()) {
            ++r.shared_idle;
            const auto deadline = std::chrono::steady_clock::now() + idle_lifetime();
            bool timed_out = false;
            while (r.shared_tasks.empty() && !timed_out) {
                timed_out = r.shared_wake.wait_until(lock, deadline) == std::cv_status::timeout;
                // Every wake-up settles one notification, even one another worker was faster
                // for: run_shared wakes too many rather than too few.
                if (r.shared_wakes_pending > 0)
                    --r.shared_wakes_pending;
            }
            --r.shared_idle;
            if (r.shared_tasks.empty()) {
                --r.shared_threads;
                --r.threads;
                return;
            }
        }
        Reservoir::SharedTask task = std::move(r.shared_tasks.front());
        r.shared_tasks.pop_front();
        lock.unlock();
        if (!held.empty() && (task.urgent || std::chrono::steady_clock::now() - held_since > max_hold))
            held.send();
        const bool was_empty = held.empty();
        task.run();
        task.run = nullptr;
        if (was_empty && !held.empty())
            held_since = std::chrono::steady_clock::now();
        lock.lock();
    }
}

size_t limit() { return config_read(&GlobalConfig::io_worker_limit); }

// Shared workers at most, and as many threads of the limit kept for them: twice the processors
// (blocking calls overlap), at least 4 and at most 16, and never more than half the limit.
size_t max_shared() {
    static const size_t by_processors = std::clamp<size_t>(2 * size_t(std::thread::hardware_concurrency()), 4, 16);
    return std::min(by_processors, limit() / 2);
}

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
    if (r.threads + max_shared() >= limit())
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

void run_shared(std::function<void()> task, bool urgent) {
    Reservoir& r = reservoir();
    std::unique_lock lock(r.mutex);
    r.shared_tasks.push_back({std::move(task), urgent});
    // Workers that look at the queue before they sleep again: the busy ones and the ones woken
    // for earlier tasks. Waking a thread costs more than a quick task, and on few processors the
    // woken thread takes the processor from the thread queueing: one on its way is trusted with
    // a few quick tasks before another is woken.
    const size_t on_their_way = r.shared_threads - r.shared_idle + r.shared_wakes_pending;
    if (!urgent && on_their_way > 0 && r.shared_tasks.size() <= quick_shared_tasks_per_worker * on_their_way)
        return;
    if (r.shared_idle > r.shared_wakes_pending) {
        ++r.shared_wakes_pending;
        lock.unlock();
        r.shared_wake.notify_one();  // unlocked: the woken worker need not wait for this thread
        return;
    }
    // (The limit keeps room for the shared workers; one is started even if it was lowered since.)
    if (r.shared_threads >= max_shared() || (r.shared_threads > 0 && r.threads >= limit()))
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
