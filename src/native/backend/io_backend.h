// The interface both backends implement, with the state and steps they share.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "backend/file_kind.h"
#include "bridge/loop_context.h"
#include "core/config.h"
#include "bridge/op_owner.h"
#include "bridge/pending_op.h"

namespace vorrel {

/// Binding found no running event loop: the operation raises ValueError("No running event loop").
class NoRunningLoop : public std::runtime_error {
public:
    NoRunningLoop() : std::runtime_error("No running event loop") {}
};

/// A descriptor opened elsewhere (without blocking the loop) for a backend to serve.
struct AdoptedDescriptor {
    int fd;
    bool append_mode;
    bool owns;  // close it when the file closes
};

/// A byte range reserved from the file position for one read or write, and how the position
/// moved, so that a call failing before any I/O can put it back.
struct Reservation {
    int64_t offset = 0;       // where the transfer starts, or PendingOp::kNoPosition
    uint64_t count = 0;       // bytes to transfer (a read to end of file: the room it starts with)
    bool to_end = false;      // read until end of file, however far that is
    bool settles_position = false;  // the position is corrected by what the read really got
    uint64_t reserved = 0;    // how far the position moved past offset
    int64_t position_before = 0;
    int64_t position_after = 0;
    int64_t append_end_before = 0;
    bool moves_position = false;  // false: a stream's transfer, or one at a given offset
};

/// The owner's references keep it alive: the file object holds one, every in-flight op one more.
class IOBackendBase : public OpOwner {
public:
    IOBackendBase();
    /// Opens the file by path and mode (ValueError for bad modes, OSError subclasses otherwise).
    IOBackendBase(const std::string& path, const std::string& mode);
    /// Serves a descriptor that is already open, measured as an opened one is.
    explicit IOBackendBase(const AdoptedDescriptor& descriptor);
    ~IOBackendBase() override;

    // Python-facing operations: each returns the future (or None from close) as a new
    // reference, or throws nanobind::python_error with the interpreter error to raise.
    virtual nanobind::object read(int64_t size);
    /// Copies the bytes of `view` before it returns; or, given `held` (the same view), the op
    /// takes that over and the kernel writes straight from it.
    virtual nanobind::object write(const Py_buffer& view, HeldView* held = nullptr);
    virtual nanobind::object seek(int64_t offset, int32_t whence);
    virtual nanobind::object flush();
    virtual nanobind::object close();
    virtual void close_impl() = 0;

    /// read() that, on a stream, completes with what its first transfer brings (as read(2)
    /// does) rather than wait for `size` bytes or the end; the same as read() on other files.
    nanobind::object read_some(int64_t size);
    // Operations that leave the position alone, one submission and one future each. Files
    // without a position refuse them (ESPIPE).
    nanobind::object read_at(int64_t size, int64_t offset);
    /// read_at whose result starts with the `prefix_len` bytes at `prefix`: one bytes object,
    /// made before the read and read into.
    nanobind::object read_at_after(const char* prefix, uint64_t prefix_len, int64_t size, int64_t offset);
    nanobind::object write_at(const Py_buffer& view, int64_t offset, HeldView* held = nullptr);
    /// read_at into the caller's buffer, which the op holds until it ends; resolves with the count.
    nanobind::object read_at_into(HeldView& view, int64_t offset);
    /// fsync, or fdatasync when `data_only`, after every write issued on this file before it.
    nanobind::object sync(bool data_only);
    /// Resolves with None once every write issued on this file before it has finished: what a
    /// call that changes the file some other way (ftruncate) waits for first.
    nanobind::object writes_done();
    /// The alignment of direct transfers' offsets and sizes (O_DIRECT), or 0 for other files.
    uint32_t direct_align() const noexcept { return direct_align_; }

    // Completion side; every backend call goes through these so an implementation may refine them.
    // Both settle what the file tracks about the op (its position, the flushes waiting for a
    // write) before its result is handed to the loop.
    virtual void on_op_complete(PendingOp* op, uint64_t n);
    virtual void on_op_error(PendingOp* op, int32_t err);

    /// The fsync op for `future`, bound to this file's loop and counted as started. Interpreter
    /// lock held.
    PendingOp* make_sync_op(nanobind::handle future) {
        return create_op(this, *context, max_pooled_size, 0, future, RequestKind::Sync, ResultKind::None);
    }

    /// True in the child of a fork that happened after this file was opened: the threads and
    /// the ring the file relied on belong to the parent, so the file must not be used here.
    bool inherited() const noexcept;

protected:
    // The file's state, shared by the steps of both backends.
    std::atomic<int> fd{-1};  // -1 once closed; I/O threads read it
    std::atomic<bool> is_open{false};
    std::mutex position_mutex;
    int64_t position = 0;
    bool append_mode = false;
    FileKind file_kind = FileKind::sized;  // measured once, when the file is opened
    int access_mode = O_RDWR;  // O_RDONLY, O_WRONLY or O_RDWR, as the descriptor was opened
    std::atomic<bool> loop_bound{false};
    std::mutex bind_mutex;
    LoopContext* context = nullptr;  // the bound loop's, one reference
    uint64_t max_pooled_size = config_read(&GlobalConfig::buffer_size);
    int32_t close_timeout_ms = int32_t(config_read(&GlobalConfig::close_timeout_ms));

    /// Opens the file by path and mode (ValueError for bad modes, OSError subclasses otherwise).
    void open(const std::string& path, const std::string& mode);
    /// Takes a descriptor that is already open, measured as open() measures its own.
    void adopt(const AdoptedDescriptor& given);

    /// Binds to the running loop, on first use. Throws NoRunningLoop, or std::runtime_error when
    /// the loop lacks a method we use.
    void bind_to_loop();
    /// After binding, before every operation: start workers, attach a ring... Cheap once done.
    /// May throw BindError.
    virtual void ensure_io_ready() = 0;

    /// Shared start of every operation: bind, make sure the backend can do I/O, then make the
    /// future. Returns true with the new future in `future`, or false when `future` is already
    /// the final answer (binding failed while a loop runs, the file is bound to another loop
    /// than the running one, or, for a `positional` operation (read_at, write_at), the file is
    /// closed or has no position: ESPIPE, as pread says). Throws nanobind::python_error to
    /// raise from the call.
    bool begin_operation(nanobind::object& future, bool positional = false);

    bool is_closed() const { return !is_open.load() || fd == -1; }


    /// Fails `future` with the closed-file error and returns it.
    static nanobind::object closed_file_error(nanobind::object future);

    /// The range a read of `size` bytes takes from the position (negative: to the end of file).
    /// Returns false after settling `future` when no I/O is needed or fstat failed.
    bool reserve_read(int64_t size, nanobind::handle future, Reservation& out);
    /// The range a write of `length` (> 0) bytes takes; false after failing `future`.
    bool reserve_write(uint64_t length, nanobind::handle future, Reservation& out);
    /// The op for a reserved range, counted as started: a read's target, or a write's copy of
    /// `data` (or, given `held`, the write of that view, which the op takes over). When memory
    /// runs out the reservation is undone, so the position is as before the call, and the
    /// MemoryError propagates.
    PendingOp* make_transfer_op(const Reservation& range, nanobind::handle future, RequestKind kind,
                                const void* data, HeldView* held = nullptr);

    /// Starts an fsync op now: queued to a worker, or submitted into the ring. Called on the
    /// loop's thread or, for a flush that waited for writes, on the I/O thread that finished the
    /// last of them (without the interpreter lock).
    virtual void start_flush(PendingOp* op) = 0;
    /// Hands a made read or write (counted as started) to the workers or the ring; an `ordered`
    /// one runs after the ordered ones issued before it. Also a flush's fsync, on the loop's
    /// thread, once no write issued before it is running. Submission failures reach its future.
    /// Owners that serve no file operations keep the refusal.
    virtual void start_transfer(PendingOp* op, bool /*ordered*/) { on_op_error(op, EOPNOTSUPP); }
    /// Starts a positional write that waited for an earlier write over some of its bytes, on
    /// whichever thread finished that one (see start_write).
    virtual void start_released_write(PendingOp* op) { on_op_error(op, EOPNOTSUPP); }
    /// What the file tracks about a finished op (`n` bytes moved), settled before its result
    /// goes to the loop: a read of an unsized file (settles_position) moves the position by
    /// what it got, unless another operation moved it since; a write (write_seq) frees the
    /// flushes that were waiting for it and for nothing else, and the writes that were waiting
    /// for it, which it returns. The caller starts them (start_released) only after handing the
    /// op over, so that no flush resolves before a write issued before it.
    std::vector<PendingOp*> settle_finished(PendingOp* op, uint64_t n);
    static void start_released(IOBackendBase* file, const std::vector<PendingOp*>& ready);
    /// Holds the flush op back until every write issued on this file before it has finished,
    /// then starts it with start_flush. False when no write is running: the caller starts it now.
    bool defer_flush(PendingOp* op) noexcept;

    /// Waits up to close_timeout_ms for in-flight operations, without the interpreter lock.
    void wait_in_flight();
    /// Helps them finish while waiting: reaps what nobody else may be reaping now.
    virtual void reap_while_waiting() {}
    /// Marks the file closed; false when it was closed before. The first step of close_impl.
    bool begin_close() noexcept;
    void close_descriptor() noexcept;

private:
    nanobind::object start_read(int64_t size, bool first_data);
    /// sync() (fsync, or fdatasync when `data_only`) or, when `wait_only`, writes_done().
    nanobind::object after_writes(bool data_only, bool wait_only);
    /// Starts a made write; a positional one over bytes that a write issued before it may still
    /// be writing waits for that one to finish, so that the bytes issued last are the ones that
    /// stay, as after calls made one after the other.
    void start_write(PendingOp* op, bool ordered);
    /// A loop runs on this thread, and it is not the one the file is bound to.
    bool used_from_another_loop() const;
    /// The answer to an operation asked for on another loop: a future of the file's loop,
    /// which that loop cancels.
    nanobind::object refused_on_another_loop();
    void undo_reservation(const Reservation& range) noexcept;


    /// The op of a read_at of `size` bytes at `offset` on a direct file: a read of the aligned
    /// range around them into an aligned buffer. Interpreter lock held.
    PendingOp* make_direct_read(nanobind::handle future, uint64_t size, int64_t offset);

    uint32_t direct_align_ = 0;  // see direct_align()
    uint32_t direct_memory_align_ = 0;  // and of their buffers' addresses
    bool owns_fd_ = true;
    bool loop_names_its_thread_ = false;  // the bound loop has asyncio's _thread_id
    uint64_t fork_count_at_open_;  // fork_count() when the file was opened
    int64_t append_end_ = 0;  // end of the last append reserved on this file

    // Flushes wait for the writes issued before them: writes are numbered in issue order, and a
    // flush starts once no write up to its number is still running.
    std::mutex write_order_mutex_;  // taken alone
    uint64_t writes_issued_ = 0;
    std::set<uint64_t> writes_running_;
    std::deque<std::pair<uint64_t, PendingOp*>> flushes_waiting_;  // (last write before it, op)
    // Positional writes not finished, in issue order, each with whether it was started.
    std::vector<std::pair<PendingOp*, bool>> positional_writes_;
};

}  // namespace vorrel
