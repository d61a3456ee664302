// The io_uring backend: a file whose I/O goes through its event loop's shared ring.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "backend/io_backend.h"
#include "uring/uring_instance.h"

namespace vorrel {

class IOUringBackend final : public IOBackendBase {
public:
    IOUringBackend(const std::string& path, const std::string& mode);
    ~IOUringBackend() override;

    nanobind::object read(int64_t size) override;
    nanobind::object write(const Py_buffer& view) override;
    nanobind::object flush() override;
    void close_impl() override;

protected:
    void ensure_io_ready() override;
    LastLoopCache& loop_cache() override;
    void start_flush(PendingOp* op) noexcept override;

private:
    /// Submits the op made for `future`; submission failures fail the future through the
    /// dispatcher.
    nanobind::object submit_op(nanobind::object future, PendingOp* op);

    /// Drops the ring instance (in a forked child, without touching the parent's ring).
    void release_instance();
    /// Hands over completions already in the ring, on the calling thread.
    void reap_inline();

    std::shared_ptr<UringInstance> instance_;
    // Guards instance_ against a flush started by the completion thread while the loop's thread
    // attaches or drops the ring. Taken alone.
    std::mutex instance_mutex_;
};

}  // namespace vorrel
