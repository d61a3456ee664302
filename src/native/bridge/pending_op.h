// The record of one in-flight operation, from submission to the resolution of its future.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

#include "bridge/buffer_pool.h"
#include "bridge/op_owner.h"
#include "uring/ring_transfer.h"

namespace vorrel {

class LoopContext;

/// Releases a writer's buffer view and frees the record it was filled into; with the interpreter
/// lock (an exporter's release may run interpreter code).
struct ReleaseView {
    void operator()(Py_buffer* view) const {
        PyBuffer_Release(view);
        delete view;
    }
};
/// A view kept at the address it was filled at (an exporter may know its views by address).
using HeldView = std::unique_ptr<Py_buffer, ReleaseView>;

/// What an operation's future receives: the bytes read, the count written, None, a new
/// descriptor (closed here when nobody takes it), the os.stat_result of the struct statx the
/// op's buffer holds, the part asked for of a direct read's aligned range (see `skip`), or what
/// the op's payload makes.
enum class ResultKind : uint8_t { Bytes, Count, None, Descriptor, Stat, Aligned, Payload };

/// The outcome of an op that does more than one call (a batch of files), made by its worker and
/// turned into the future's result on the loop's thread. Destroyed with the interpreter lock; it
/// gives back whatever nobody took (descriptors it holds).
struct OpPayload {
    virtual ~OpPayload() = default;
    /// The future's result, made only while the future waits for it; invalid with the error set
    /// when it cannot be made. Interpreter lock held.
    virtual nanobind::object result() = 0;
};

/// Owned by exactly one I/O path, then by the loop's dispatcher, until it is resolved or
/// discarded. The op holds a reference on its owner (its file), or on its loop's context when it
/// has none (a filesystem request), so a completion that arrives after the file object is gone
/// still finds them alive.
struct PendingOp : RingTransfer {
    OpOwner* owner;         // null: a filesystem request
    LoopContext* context;   // its results go to this loop's dispatcher
    ResultKind result = ResultKind::None;
    // Failures are raised as the os module raises them (see make_system_error), with these
    // file names (or None); otherwise with the engine's classes and texts.
    bool system_errors = false;
    nanobind::object filename;
    nanobind::object filename2;
    nanobind::object future;
    // Reads land directly in the bytes object that becomes the result, so the data is copied
    // once, by the kernel; `prefix` bytes put there before the read come first in it. Writes
    // and fsyncs use a pooled (or, when large, a reused large) buffer. A caller's own buffer, a
    // write's source or a read's target, is held (`held_view`) until the op is destroyed, with
    // the interpreter lock.
    nanobind::object read_target;
    uint64_t prefix = 0;
    std::unique_ptr<PooledBuffer> pooled_buffer;
    std::unique_ptr<PooledBuffer> large_buffer;  // above the pooled size: BufferPool::acquire_large
    HeldView held_view;
    std::unique_ptr<OpPayload> payload;  // ResultKind::Payload

    // A read of a file without a usable size reserved `reserved` bytes at `offset`; it gives back
    // what it did not read when it completes (its owner settles the position).
    bool settles_position = false;
    uint64_t reserved = 0;

    // A read of a file opened with O_DIRECT reads the aligned range around the `wanted` bytes
    // asked for, which start `skip` bytes into it, into a page-aligned buffer (large_buffer).
    // Its result is those bytes, after the `read_target` prefix when there is one, or, into a
    // held view, their count once they are copied there.
    uint64_t skip = 0;
    uint64_t wanted = 0;

    // Runs only after the ordered ops of its file issued before it (appends, stream transfers).
    bool ordered = false;

    // Resolved before the call that submitted it returns when the kernel completes it during the
    // submit (a positional read served from the page cache): awaiting it then costs no trip
    // through the loop, as awaiting a stream's buffered data does not.
    bool eager = false;

    // A write's number in its file's issue order, for the flushes that must follow it (0: none).
    uint64_t write_seq = 0;

    // A Sync that syncs nothing: it only waits for the writes of its file issued before it.
    bool wait_only = false;

    // Counted among its file's positional writes in the ring, or held back to go with the next
    // run of them (see IOUringBackend::join_write_run).
    bool in_write_run = false;
};

/// Makes the op for `future` with room for `size` bytes and a reference on `owner`; without an
/// owner it takes over the caller's reference on `context` (only once it is made: should making
/// it throw, the reference stays the caller's). Its results go to the loop of `context`, and
/// buffers above `pooled_limit` bytes are not taken from the pool. A Bytes result of a Read lands directly in
/// the bytes object that becomes the result. Interpreter lock held. An owner's op counts as
/// started (OpOwner::op_started) from here until it completes or is discarded.
PendingOp* create_op(OpOwner* owner, LoopContext& context, uint64_t pooled_limit, uint64_t size,
                     nanobind::handle future, RequestKind kind, ResultKind result);

/// The op of a write that sends the bytes of `view`, or of a read that lands in them (counted as
/// started, without a buffer of its own; its future receives the count): it takes the view over
/// and releases it when it is destroyed. The exporter cannot resize or free the memory meanwhile.
PendingOp* create_held_op(OpOwner* owner, LoopContext& context, HeldView& view, nanobind::handle future,
                          RequestKind kind);

/// Turns a fresh read op into a read to end of file with `initial` bytes of room to start with.
void make_read_to_end(PendingOp* op, uint64_t initial);

/// Completion routines, safe from any thread with or without the interpreter lock: count the op
/// as finished first, then queue the op on its loop's dispatcher.
void complete_op(PendingOp* op, uint64_t n);
void fail_op(PendingOp* op, int err);

/// future.done(): 1 when done, 0 while it waits for its result, -1 with the error pending when
/// the call failed.
int future_done(nanobind::handle future);

/// future.<method>(value), unless `may_be_done` and the future is done already: cancelled, or
/// timed out by asyncio.wait_for, while its operation ran (asyncio resolves its own futures the
/// same way). An invalid `value` means that making it failed, with the error pending. An
/// Exception goes to sys.unraisablehook and the caller goes on; KeyboardInterrupt, SystemExit and
/// other non-Exception errors (a signal handler raising meanwhile) are returned, for the caller
/// to raise once it is safe.
std::optional<nanobind::python_error> settle_future(nanobind::handle future, PyObject* method,
                                                    nanobind::handle value, bool may_be_done);

/// On the loop's thread, from the dispatcher's drain: builds the result its ResultKind names (or
/// the exception: the os module's for an op with system_errors, class(err, "I/O operation
/// failed") otherwise), resolves the future and destroys the op. Returns the KeyboardInterrupt
/// (or other non-Exception error) raised meanwhile, which the drain re-raises.
std::optional<nanobind::python_error> resolve_op(PendingOp* op, uint64_t n, int err);

/// os.stat_result equal field by field to what os.stat returns for the same file, from the
/// struct statx a stat filled; an invalid object with the Python error set when a value cannot
/// be made. Interpreter lock held.
nanobind::object stat_result_from_statx(const struct statx& st);

/// Destroys an op that was never started (nothing of it reached the I/O side), whose future it
/// leaves alone. Interpreter lock held.
void discard_op(PendingOp* op);

/// discard_op for an op that completed with `n` (or failed with `err`): a descriptor it opened
/// is closed.
void discard_completed_op(PendingOp* op, uint64_t n, int err);

}  // namespace vorrel
