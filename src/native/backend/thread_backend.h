// The thread-pool backend: per-file worker threads running positional reads and writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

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

    std::atomic<bool> workers_started_{false};
    uint32_t worker_count_ = 0;
    std::mutex start_mutex_;  // serialises starting the workers
    std::mutex queue_mutex_;  // guards tasks_, stopping_ and active_workers_
    std::deque<Task> tasks_;
    std::condition_variable queue_cv_;
    std::condition_variable workers_done_cv_;
    bool stopping_ = false;
    uint32_t active_workers_ = 0;  // threads currently running worker_loop for this file
};

}  // namespace vorrel
