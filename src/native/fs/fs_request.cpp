// Filesystem requests: one ring request each (a linked chain for whole-file reads and writes),
// whose final outcome completes a PendingOp that the loop's dispatcher resolves like file I/O.
#include "fs/fs_request.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend/worker_threads.h"
#include "bridge/loop_context.h"
#include "bridge/loop_dispatcher.h"
#include "bridge/os_error.h"
#include "bridge/pending_op.h"
#include "bridge/py_globals.h"
#include "bridge/thread_end.h"
#include "fs/cached_stat.h"
#include "fs/fs_call.h"
#include "uring/ring_request.h"

namespace nb = nanobind;

namespace vorrel {
namespace {

// Data to write above this size gets a buffer of its own rather than one from the pool.
constexpr uint64_t pooled_limit = 65536;

constexpr unsigned statx_size = sizeof(struct statx);

class FsRequest final : public RingRequest {
public:
    // ReadFile: open, read, read one more byte (end of file?), close; WriteFile: open, write, close.
    FsRequest(FsCall call, PendingOp* op, UringInstance* ring, int slot)
        : RingRequest(call.kind == FsKind::ReadFile ? 4 : call.kind == FsKind::WriteFile ? 3 : 1),
          call_(std::move(call)), kind_(call_.kind), op_(op), ring_(ring), slot_(slot) {}

    /// The call, for a worker to make when the ring did not take the request.
    FsCall& call() { return call_; }

    void prepare(io_uring_sqe* sqe, unsigned index) noexcept override {
        const char* first = call_.path.c_str();
        const char* second = call_.path2.c_str();
        int dir_fd = call_.dir_fd, dir_fd2 = call_.dir_fd2, flags = call_.flags;
        switch (kind_) {
            case FsKind::Stat:
                io_uring_prep_statx(sqe, dir_fd, first, flags, STATX_BASIC_STATS,
                                    reinterpret_cast<struct statx*>(op_->buffer()));
                break;
            case FsKind::Rename:
                io_uring_prep_renameat(sqe, dir_fd, first, dir_fd2, second, 0);
                break;
            case FsKind::Unlink:
                io_uring_prep_unlinkat(sqe, dir_fd, first, flags);
                break;
            case FsKind::Mkdir:
                io_uring_prep_mkdirat(sqe, dir_fd, first, call_.mode);
                break;
            case FsKind::Link:
                io_uring_prep_linkat(sqe, dir_fd, first, dir_fd2, second, flags);
                break;
            case FsKind::Symlink:
                io_uring_prep_symlinkat(sqe, first, dir_fd2, second);
                break;
            case FsKind::ReadFile:
                prepare_read_chain(sqe, index);
                break;
            case FsKind::WriteFile:
                prepare_write_chain(sqe, index);
                break;
            case FsKind::Open:
                io_uring_prep_openat(sqe, dir_fd, first, flags, call_.mode);
                break;
            case FsKind::Truncate:
                io_uring_prep_rw(opcode_ftruncate, sqe, dir_fd, nullptr, 0, uint64_t(call_.length));
                break;
            case FsKind::ReadDir:
                io_uring_prep_nop(sqe);  // never submitted: only a worker reads directories
                break;
        }
    }

    // The last completion makes the request's outcome: the first failed step's error, or what
    // the op's result is made of.
    void completed(unsigned index, int32_t result, HandedBack* own) override {
        results_[index] = result;
        if (++completions_ < entries)
            return;
        int err = 0;
        for (unsigned i = 0; i < completions_ && !err; ++i)
            err = results_[i] < 0 ? -results_[i] : 0;
        uint64_t count = 0;
        switch (kind_) {
            case FsKind::Stat:
                count = statx_size;
                break;
            case FsKind::ReadFile:
                if (!err && results_[2] > 0)
                    err = EOVERFLOW;  // more than the buffer holds
                count = uint64_t(results_[1] > 0 ? results_[1] : 0);
                break;
            case FsKind::WriteFile:
                if (!err && uint64_t(results_[1]) < op_->size)
                    err = EOVERFLOW;  // a short write: the caller writes the file again another way
                count = uint64_t(results_[1] > 0 ? results_[1] : 0);
                break;
            case FsKind::Open:
                count = uint64_t(results_[0] >= 0 ? results_[0] : 0);  // the descriptor
                break;
            default:
                break;
        }
        if (slot_ >= 0) {
            // The slot_ is free again unless its close failed after a successful open.
            unsigned close_index = entries - 1;
            if (results_[0] < 0 || results_[close_index] >= 0)
                ring_->give_file_slot(slot_);
        }
        PendingOp* op = op_;
        delete this;
        if (own)
            *own = {true, err ? 0 : count, err};
        else  // no owner to count the op finished first (see complete_op): straight to its loop
            op->context->dispatcher().post_completion(op, err ? 0 : count, err);
    }

private:
    // The chains open into the ring's own table of files, never the process's descriptor table,
    // so close-on-exec has no meaning there (the kernel refuses O_CLOEXEC with it).
    // Each step after the open is hard-linked to the one before, so the close runs even when
    // the read or write fails; a failed open cancels them all (nothing to close then).
    void prepare_read_chain(io_uring_sqe* sqe, unsigned index) {
        switch (index) {
            case 0:
                io_uring_prep_openat_direct(sqe, call_.dir_fd, call_.path.c_str(), O_RDONLY, 0, unsigned(slot_));
                sqe->flags |= IOSQE_IO_LINK;
                break;
            case 1:
                io_uring_prep_read(sqe, slot_, op_->buffer(), unsigned(op_->size), uint64_t(-1));
                sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
                break;
            case 2:
                // Nothing more to read proves the file was read whole, whatever kind of file it is.
                io_uring_prep_read(sqe, slot_, &probe_byte_, 1, uint64_t(-1));
                sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
                break;
            default:
                io_uring_prep_close_direct(sqe, unsigned(slot_));
                break;
        }
    }

    void prepare_write_chain(io_uring_sqe* sqe, unsigned index) {
        switch (index) {
            case 0:
                io_uring_prep_openat_direct(sqe, call_.dir_fd, call_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                            0666, unsigned(slot_));
                sqe->flags |= IOSQE_IO_LINK;
                break;
            case 1:
                io_uring_prep_write(sqe, slot_, op_->buffer(), unsigned(op_->size), 0);
                sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
                break;
            default:
                io_uring_prep_close_direct(sqe, unsigned(slot_));
                break;
        }
    }

    FsCall call_;
    FsKind kind_;
    PendingOp* op_;
    UringInstance* ring_;
    int slot_;  // ReadFile, WriteFile: the registered file the chain opens
    int32_t results_[kMaxEntries] = {};
    unsigned completions_ = 0;
    uint8_t probe_byte_ = 0;
};


// Room a directory's listing starts with, and the least room left for each getdents64 call
// (a record holds at most a 255-byte name and its 19-byte header, rounded up).
constexpr uint64_t listing_start = 16384;
constexpr uint64_t listing_headroom = 4096;

/// The directory's entries as getdents64 gives them, read whole into the op's growable buffer,
/// opened as opendir(3) opens; `count` is their size in bytes. Returns 0 or the errno.
int read_directory(const FsCall& call, PendingOp* op, uint64_t& count) {
    int fd;
    do {
        fd = ::openat(call.dir_fd, call.path.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    int err = 0;
    uint64_t used = 0;
    while (true) {
        if (op->size - used < listing_headroom && !op->grow()) {
            err = ENOMEM;
            break;
        }
        long got = ::syscall(SYS_getdents64, fd, op->data + used, op->size - used);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (got == 0)
            break;
        used += uint64_t(got);
    }
    ::close(fd);
    count = used;
    return err;
}

/// Queues the call for the shared native workers, which make it and hand the op its outcome
/// through the loop's dispatcher. False when no worker can take it (nothing queued then).
bool start_on_worker(FsCall call, PendingOp* op) {
    try {
        worker_threads::run_shared([call = std::move(call), op] {
            uint64_t count = 0;
            int err = call.kind == FsKind::ReadDir ? read_directory(call, op, count)
                                                  : perform_fs_call(call, op->buffer(), op->size, count);
            if (err)
                fail_op(op, err);
            else
                complete_op(op, count);
        }, false);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Submits `call`, whose errors name `filename` and `filename2` (os.fspath's results, or None).
nb::object submit(FsCall call, nb::object filename, nb::object filename2, nb::handle data, nb::handle future_class,
                  bool through_ring) {
    HeldContext held = LoopContext::of_running_loop();
    if (!held)
        return nb::none();  // the caller's threads make the call
    LoopContext& context = *held;

    // What the op is to the bridge: the buffer it carries (the struct statx, the file's contents,
    // or the data to write) and what its future receives.
    uint64_t size = 0;
    Py_buffer view{};
    bool have_view = false;
    RequestKind request_kind = RequestKind::Sync;
    ResultKind result_kind = ResultKind::None;
    if (call.kind == FsKind::Truncate) {
        call.length = nb::cast<int64_t>(data);
    } else if (call.kind == FsKind::Stat) {
        size = statx_size;
        request_kind = RequestKind::Read;
        result_kind = ResultKind::Stat;
    } else if (call.kind == FsKind::ReadFile) {
        size = nb::cast<uint64_t>(data);
        request_kind = RequestKind::Read;
        result_kind = ResultKind::Bytes;
    } else if (call.kind == FsKind::WriteFile) {
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
            throw nb::python_error();
        have_view = true;
        size = uint64_t(view.len);
        request_kind = RequestKind::Write;
        result_kind = ResultKind::Count;
    } else if (call.kind == FsKind::Open) {
        request_kind = RequestKind::Open;
        result_kind = ResultKind::Descriptor;
    } else if (call.kind == FsKind::ReadDir) {
        request_kind = RequestKind::Read;
        result_kind = ResultKind::Bytes;
        through_ring = false;
    }
    std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release_view(have_view ? &view : nullptr, PyBuffer_Release);

    // Through the ring where it takes the request; on a native worker otherwise.
    UringInstance* ring = nullptr;
    if (through_ring) {
        try {
            ring = &context.ring();
        } catch (const BindError&) {
            // no ring for this loop: a worker makes the call
        }
    }
    int slot = -1;
    if (ring && (call.kind == FsKind::ReadFile || call.kind == FsKind::WriteFile)) {
        slot = ring->take_file_slot();
        if (slot < 0)
            ring = nullptr;  // every registered file in use
    }

    nb::object future;
    if (future_class.is_none()) {
        future = context.make_future();
    } else {
        try {
            future = context.future_class(future_class)(nb::arg("loop") = context.loop());
        } catch (nb::python_error& error) {
            error.restore();
        }
    }
    if (!future.is_valid()) {
        if (slot >= 0)
            ring->give_file_slot(slot);
        throw nb::python_error();
    }
    PendingOp* op;
    try {
        // The struct statx is small: a buffer of its own costs less than the pool's locks.
        uint64_t pooled = call.kind == FsKind::Stat ? 0 : pooled_limit;
        op = create_op(nullptr, context, pooled, size, future, request_kind, result_kind);
        held.release();  // the op's reference now, which discarding it gives back
        if (call.kind == FsKind::ReadDir) {
            try {
                make_read_to_end(op, listing_start);
            } catch (...) {
                discard_op(op);
                throw;
            }
        }
    } catch (...) {
        if (slot >= 0 && !thread_being_ended())  // else nothing more of this thread may run
            ring->give_file_slot(slot);
        throw;
    }
    if (have_view && size)
        std::memcpy(op->buffer(), view.buf, size);
    op->filename = std::move(filename);
    op->filename2 = std::move(filename2);

    if (ring) {
        // A request that completes during its submit (a read of a cached file, say) is resolved
        // before its future is returned, as read_at's are: awaiting it costs no turn of the loop.
        // The kernel hands statx and the calls that change names to its workers every time:
        // nothing of theirs is there to reap right after the submit.
        const bool may_complete_at_once = call.kind == FsKind::ReadFile || call.kind == FsKind::WriteFile ||
                                          call.kind == FsKind::Open || call.kind == FsKind::Truncate;
        auto* request = new FsRequest(std::move(call), op, ring, slot);
        op->eager = true;
        HandedBack own;
        if (ring->submit_request(request, may_complete_at_once ? &own : nullptr) == 0) {
            if (own.done) {
                // Resolving the op drops its reference, maybe the context's last: hold one meanwhile.
                context.retain();
                held.reset(&context);
                if (auto interrupt = context.dispatcher().complete_here(op, own.n, own.err, true))
                    throw std::move(*interrupt);
            }
            return future;
        }
        // Not taken (no room, a stopping ring): nothing reached the kernel, so a worker makes it.
        call = std::move(request->call());
        delete request;
        if (slot >= 0)
            ring->give_file_slot(slot);
    }
    if (start_on_worker(std::move(call), op))
        return future;
    // No worker either: the op is dropped unresolved and the caller runs the os function.
    discard_op(op);
    return nb::none();
}

}  // namespace

const char* plain_path(nb::handle fspath) {
    static const bool utf8 = [] {
        nb::object encoding = nb::module_::import_("sys").attr("getfilesystemencoding")();
        const char* text = PyUnicode_Check(encoding.ptr()) ? PyUnicode_AsUTF8(encoding.ptr()) : nullptr;
        if (!text)
            PyErr_Clear();
        return text && std::strcmp(text, "utf-8") == 0;
    }();
    PyObject* object = fspath.ptr();
    const char* data;
    size_t size;
    if (PyBytes_CheckExact(object)) {
        data = PyBytes_AS_STRING(object);
        size = size_t(PyBytes_GET_SIZE(object));
    } else if (PyUnicode_CheckExact(object) && PyUnicode_IS_ASCII(object) && utf8) {
        data = static_cast<const char*>(PyUnicode_DATA(object));
        size = size_t(PyUnicode_GET_LENGTH(object));
    } else {
        return nullptr;
    }
    return std::strlen(data) == size ? data : nullptr;
}

bool encode_path(nb::handle path, std::string& encoded, nb::object& fspath) {
    fspath = nb::steal(PyOS_FSPath(path.ptr()));
    if (!fspath.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object bytes = PyBytes_Check(fspath.ptr()) ? fspath : nb::steal(PyUnicode_EncodeFSDefault(fspath.ptr()));
    if (!bytes.is_valid())
        throw nb::python_error();
    encoded.assign(PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr())));
    return encoded.find('\0') == std::string::npos;
}

nb::object submit_fs_request(int32_t kind, nb::handle path, nb::handle path2, int dir_fd, int dir_fd2, int flags,
                             uint32_t mode, nb::handle data, nb::handle future_class, bool through_ring) {
    if (kind < 0 || kind > int32_t(FsKind::ReadDir))
        throw nb::value_error("unknown request kind");
    FsCall call;
    call.kind = FsKind(kind);
    nb::object filename, filename2;
    if (!encode_path(path, call.path, filename) || (!path2.is_none() && !encode_path(path2, call.path2, filename2)))
        return nb::none();
    if (call.kind == FsKind::Truncate)
        filename.reset();  // a descriptor's call: os names no file
    call.dir_fd = dir_fd;
    call.dir_fd2 = dir_fd2;
    call.flags = flags;
    call.mode = mode;
    return submit(std::move(call), std::move(filename), std::move(filename2), data, future_class, through_ring);
}

namespace {

// Whether an asyncio loop runs in this thread. Without one a stat the caches could answer is
// declined too: the caller's loop lookup then fails as every other call does, whether or not the
// name was cached.
bool loop_running() {
    nb::object loop = nb::steal(running_loop_or_none());
    if (!loop.is_valid())
        throw nb::python_error();
    return !loop.is_none();
}

}  // namespace

nb::object submit_stat_request(nb::handle path, int dir_fd, int flags, bool through_ring) {
    nb::object fspath = nb::steal(PyOS_FSPath(path.ptr()));
    if (!fspath.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::none();  // os judges it
    }
    FsCall call;
    call.kind = FsKind::Stat;
    const char* name = plain_path(fspath);
    const bool encoded = !name;
    if (encoded) {
        nb::object unused;
        if (!encode_path(fspath, call.path, unused))
            return nb::none();
        name = call.path.c_str();
    }
    if ((flags & ~AT_SYMLINK_NOFOLLOW) == 0) {
        struct statx st;
        int err = 0;
        switch (stat_from_cache(dir_fd, name, !(flags & AT_SYMLINK_NOFOLLOW), st, err)) {
            case CachedStat::Answered: {
                if (!loop_running())
                    return nb::none();
                nb::object result = stat_result_from_statx(st);
                if (!result.is_valid())
                    throw nb::python_error();
                return result;
            }
            case CachedStat::Failed: {
                if (!loop_running())
                    return nb::none();
                nb::object error = make_system_error(err, fspath);
                if (error.is_valid())
                    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
                throw nb::python_error();
            }
            case CachedStat::Declined:
                break;
        }
    }
    if (!encoded)
        call.path = name;
    call.dir_fd = dir_fd;
    call.dir_fd2 = AT_FDCWD;
    call.flags = flags;
    // Its errors name os.fspath's result: a path-like object is not asked twice.
    return submit(std::move(call), std::move(fspath), nb::object(), nb::none(), nb::none(), through_ring);
}

}  // namespace vorrel
