// The thread-pool backend: per-file worker threads running positional reads and writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/io_backend.h"

namespace vorrel {

class ThreadIOBackend final : public IOBackendBase {
public:
    ThreadIOBackend(const std::string& path, const std::string& mode);
    ~ThreadIOBackend() override;

    nanobind::object read(int64_t size) override;
    nanobind::object write(const Py_buffer& view) override;
    nanobind::object flush() override;
    void close_impl() override;

    uint32_t worker_count() const { return worker_count_; }

protected:
    void ensure_io_ready() override;
    LastLoopCache& loop_cache() override;

private:
    using Task = std::function<void()>;

    void start_workers();
    void stop_workers();
    void worker_loop();
    void submit(Task task);
    /// Runs one read or write to completion on a worker: continues short transfers until the
    /// range is done, end of file, or an error.
    void run_transfer(PendingOp* op, bool is_write) noexcept;

    std::vector<std::thread> workers_;
    std::atomic<bool> workers_started_{false};
    uint32_t worker_count_ = 0;
    std::mutex workers_mutex_;  // guards workers_ against a start racing a stop
    std::mutex queue_mutex_;    // guards tasks_ and stopping_
    std::deque<Task> tasks_;
    std::condition_variable queue_cv_;
    bool stopping_ = false;
};

}  // namespace vorrel
