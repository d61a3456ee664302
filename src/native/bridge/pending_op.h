// The record of one in-flight operation, from submission to the resolution of its future.
#pragma once

#include <cstdint>
#include <memory>

#include <nanobind/nanobind.h>

#include "bridge/buffer_pool.h"

namespace vorrel {

class IOBackendBase;
class LoopDispatcher;

/// What the future receives when the operation completes.
enum class ResultKind : uint8_t { Bytes = 0, Int = 1, NoneResult = 2 };

/// Owned by exactly one I/O path until one completion routine destroys it. The op holds a
/// reference on its backend, so a completion that arrives after the file object is gone
/// still finds a live backend.
struct PendingOp {
    IOBackendBase* backend;         // first member: the ring's completion thread finds it here
    LoopDispatcher* dispatcher;     // the backend's dispatcher when the op was made
    nanobind::object future;
    nanobind::object set_result;
    nanobind::object set_exception;
    std::unique_ptr<PooledBuffer> pooled_buffer;
    std::unique_ptr<uint8_t[]> heap_buffer;
    uint64_t size = 0;
    ResultKind result_kind = ResultKind::NoneResult;

    // Transfer state: a request that the kernel serves short is continued from here.
    int64_t offset = 0;
    uint64_t transferred = 0;

    uint8_t* buffer() const { return pooled_buffer ? pooled_buffer->data.get() : heap_buffer.get(); }
};

/// Makes the op for `future` with a buffer of at least `size` bytes and a reference on `backend`.
/// Interpreter lock held. The caller increments the backend's in_flight next.
PendingOp* create_op(IOBackendBase& backend, uint64_t size, nanobind::handle future, ResultKind kind);

/// Completion routines: decrement in_flight first, then build the result under the interpreter
/// lock and post it to the loop's dispatcher. Safe from any thread, with or without the lock.
void complete_op(PendingOp* op, uint64_t n) noexcept;
void fail_op(PendingOp* op, int err) noexcept;

/// Fails the op at once; the caller holds the interpreter lock and runs the future's loop.
void fail_op_inline(PendingOp* op, int err) noexcept;

}  // namespace vorrel
