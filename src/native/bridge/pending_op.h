// The record of one in-flight operation, from submission to the resolution of its future.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

#include "bridge/buffer_pool.h"

namespace vorrel {

class IOBackendBase;
class LoopDispatcher;

/// What the future receives when the operation completes.
/// Descriptor: an int that is a descriptor the operation opened, closed here when nobody takes it
/// (the future was cancelled meanwhile, or its loop is gone).
enum class ResultKind : uint8_t { Bytes = 0, Int = 1, NoneResult = 2, Descriptor = 3 };

/// Owned by exactly one I/O path, then by the loop's dispatcher, until it is resolved or
/// discarded. The op holds a reference on its backend, so a completion that arrives after the
/// file object is gone still finds a live backend.
struct PendingOp {
    IOBackendBase* backend;      // first member: the ring's completion thread finds it here
    LoopDispatcher* dispatcher;  // the backend's dispatcher when the op was made
    nanobind::object future;
    // Reads land directly in the bytes object that becomes the result, so the data is copied
    // once, by the kernel. Writes and fsyncs use a pooled (or, when large, a one-off) buffer.
    nanobind::object read_target;
    std::unique_ptr<PooledBuffer> pooled_buffer;
    std::unique_ptr<uint8_t[]> heap_buffer;
    uint64_t size = 0;
    ResultKind result_kind = ResultKind::NoneResult;

    // Transfer state: a request that the kernel serves short is continued from here.
    int64_t offset = 0;  // kNoPosition: the stream's own place (pipes, FIFOs)
    uint64_t transferred = 0;

    // A read to end of file of a file without a usable size: `growable` replaces read_target and
    // doubles whenever it fills, and only a transfer of 0 bytes ends the read.
    bool to_end = false;
    std::vector<uint8_t> growable;

    // A read of a file without a usable size reserved `reserved` bytes at `offset`; it gives back
    // what it did not read when it completes (IOBackendBase::on_op_complete).
    bool settles_position = false;
    uint64_t reserved = 0;

    // Runs only after the ordered ops of its file issued before it (appends, stream transfers).
    bool ordered = false;

    // A stream read that completes with what its first transfer brought, as read(2) does.
    bool first_data = false;

    // Resolved before the call that submitted it returns when the kernel completes it during the
    // submit (a positional read served from the page cache): awaiting it then costs no trip
    // through the loop, as awaiting a stream's buffered data does not.
    bool eager = false;

    // For a NoneResult op: fdatasync rather than fsync.
    bool data_only = false;

    // A write's number in its file's issue order, for the flushes that must follow it (0: none).
    uint64_t write_seq = 0;

    static constexpr int64_t kNoPosition = -1;

    uint8_t* buffer() const;
    /// For a read to end of file: more room once the buffer is full. False when memory ran out.
    bool grow() noexcept;
};

/// Makes the op for `future` with room for `size` bytes and a reference on `backend`.
/// Interpreter lock held. The caller increments the backend's in_flight next.
PendingOp* create_op(IOBackendBase& backend, uint64_t size, nanobind::handle future, ResultKind kind);

/// Turns a fresh read op into a read to end of file with `initial` bytes of room to start with.
void make_read_to_end(PendingOp* op, uint64_t initial);

/// Completion routines, safe from any thread with or without the interpreter lock: decrement the
/// backend's in_flight first, then queue the op on its loop's dispatcher.
void complete_op(PendingOp* op, uint64_t n) noexcept;
void fail_op(PendingOp* op, int err) noexcept;

/// Fails the op at once; the caller holds the interpreter lock and runs the future's loop.
void fail_op_inline(PendingOp* op, int err) noexcept;

/// On the loop's thread, from the dispatcher's drain: builds the result (or the exception
/// class(err, "I/O operation failed")), resolves the future and destroys the op. Returns the
/// KeyboardInterrupt (or other non-Exception error) raised meanwhile, which the drain re-raises.
std::optional<nanobind::python_error> resolve_op(PendingOp* op, uint64_t n, int err) noexcept;

/// Destroys an op whose future will never be resolved (its loop is gone). Interpreter lock held.
void discard_op(PendingOp* op) noexcept;

/// discard_op for an op that completed with `n` (or failed with `err`): a descriptor it opened
/// is closed.
void discard_completed_op(PendingOp* op, uint64_t n, int err) noexcept;

}  // namespace vorrel
