// Steps shared by both backends: opening, binding, the operation prologue, position
// reservations, seek, close and the bounded close-time wait.
#include "backend/io_backend.h"
#include "bridge/interpreter_gate.h"
#include "bridge/interpreter_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/open_mode.h"
#include "bridge/loop_dispatcher.h"
#include "bridge/os_error.h"
#include "core/process_state.h"
#include "bridge/py_globals.h"
#include "bridge/thread_end.h"

namespace nb = nanobind;

namespace vorrel {
namespace {

// A file opened and measured without the interpreter lock: open(2) blocks on a FIFO until its
// other end is opened, and open(2), fstat(2) and fstatfs(2) on a hung network filesystem; other
// Python threads must run meanwhile.
struct OpenedFile {
    int fd;
    int err;  // errno of a failed open(2)
    FileInfo info;
};

OpenedFile open_and_describe(const char* path, int flags) {
    InterpreterUnlocked unlocked;
    OpenedFile opened{::open(path, flags, 0644), 0, {}};
    if (opened.fd == -1)
        opened.err = errno;
    else
        opened.info = describe_descriptor(opened.fd);
    return opened;
}

// An adopted descriptor measured the same way, for the same reason.
FileInfo describe_unlocked(int fd, int& status_flags, uint32_t& direct_align, uint32_t& memory_align) {
    InterpreterUnlocked unlocked;
    status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags != -1 && (status_flags & O_DIRECT)) {
        // The offsets and sizes of direct transfers must be multiples of what the filesystem
        // says (Linux 6.1); a page, which every device divides, where it does not say.
        struct statx st{};
        bool told = ::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) == 0 && (st.stx_mask & STATX_DIOALIGN) &&
                    st.stx_dio_offset_align != 0 && st.stx_dio_mem_align <= 4096;
        direct_align = told ? st.stx_dio_offset_align : 4096;
        memory_align = told && st.stx_dio_mem_align ? st.stx_dio_mem_align : 4096;
    }
    return describe_descriptor(fd);
}

}  // namespace

IOBackendBase::IOBackendBase() : fork_count_at_open_(fork_count()) {}

IOBackendBase::IOBackendBase(const std::string& path, const std::string& mode) : IOBackendBase() {
    open(path, mode);
}

IOBackendBase::IOBackendBase(const AdoptedDescriptor& descriptor) : IOBackendBase() { adopt(descriptor); }

bool IOBackendBase::inherited() const noexcept { return fork_count_at_open_ != fork_count(); }

IOBackendBase::~IOBackendBase() {
    // Reached with the interpreter lock held: by the owner, or by the drain of its last op. The
    // references may be the loop's last.
    if (context)
        park_if_ended([this] { context->release(); });
}

void IOBackendBase::open(const std::string& path, const std::string& mode) {
    OpenMode parsed = parse_open_mode(mode);
    OpenedFile opened = open_and_describe(path.c_str(), parsed.flags);
    if (opened.fd == -1)
        raise_os_error(opened.err, "Failed to open file", path.c_str());
    fd = opened.fd;
    access_mode = parsed.flags & O_ACCMODE;
    append_mode = parsed.append_mode;
    is_open.store(true);
    position = 0;
    file_kind = opened.info.kind;
    if (append_mode && file_kind != FileKind::positionless)
        position = opened.info.size;
    append_end_ = position;
}

void IOBackendBase::adopt(const AdoptedDescriptor& given) {
    fd = given.fd;
    owns_fd_ = given.owns;
    int flags;
    FileInfo info = describe_unlocked(given.fd, flags, direct_align_, direct_memory_align_);
    // The kernel appends whenever the descriptor says O_APPEND, whatever the caller passed.
    append_mode = given.append_mode || (flags != -1 && (flags & O_APPEND));
    if (flags != -1)
        access_mode = flags & O_ACCMODE;
    is_open.store(true);
    position = 0;
    file_kind = info.kind;
    if (append_mode && file_kind != FileKind::positionless)
        position = info.size;
    append_end_ = position;
}

void IOBackendBase::bind_to_loop() {
    nb::object running = nb::steal(running_loop());
    if (!running.is_valid()) {
        PyErr_Clear();
        throw NoRunningLoop();
    }
    // Looked up unlocked, published under bind_mutex; what another thread bound first wins, and
    // the context not used is released after unlocking.
    LoopContext* found = LoopContext::of_loop(running);
    int names_its_thread = PyObject_HasAttrString(running.ptr(), "_thread_id");
    {
        std::lock_guard guard(bind_mutex);
        if (!loop_bound.load(std::memory_order_relaxed)) {
            loop_names_its_thread_ = names_its_thread == 1;
            context = std::exchange(found, nullptr);
            loop_bound.store(true, std::memory_order_release);
        }
    }
    if (found)
        found->release();
}

bool IOBackendBase::used_from_another_loop() const {
    // asyncio's loops name the thread running them (_thread_id, None once stopped): the file's loop
    // running on this thread is the running loop, known without asking asyncio, which costs a
    // getpid() on every call.
    if (loop_names_its_thread_) {
        static PyObject* thread_id_name = PyUnicode_InternFromString("_thread_id");
        PyObject* id = thread_id_name ? PyObject_GetAttr(context->loop().ptr(), thread_id_name) : nullptr;
        if (!id) {
            PyErr_Clear();
        } else {
            bool here = PyLong_CheckExact(id) && PyLong_AsUnsignedLongMask(id) == PyThread_get_thread_ident();
            Py_DECREF(id);
            if (here)
                return false;
        }
    }
    PyObject* running = running_loop_or_none();
    if (!running) {
        PyErr_Clear();
        return false;
    }
    bool another = running != Py_None && running != context->loop().ptr();
    Py_DECREF(running);
    return another;
}

nb::object IOBackendBase::refused_on_another_loop() {
    // A future of the file's loop, as every operation returns: the other loop's task refuses to
    // await it ("attached to a different loop"). The file's loop cancels it, so it is not left
    // pending; a closed loop refuses, and runs nothing any more anyway.
    nb::object future = context->make_future();
    if (!future.is_valid())
        throw nb::python_error();
    nb::object cancel = nb::steal(PyObject_GetAttrString(future.ptr(), "cancel"));
    PyObject* handle = nullptr;
    if (cancel.is_valid())
        handle = park_if_ended([&] {
            return PyObject_CallMethodObjArgs(context->loop().ptr(), py_globals.call_soon_threadsafe_name, cancel.ptr(),
                                              nullptr);
        });
    if (handle)
        Py_DECREF(handle);
    else
        PyErr_Clear();
    return future;
}

bool IOBackendBase::begin_operation(nb::object& future, bool positional) {
    if (inherited())
        throw std::runtime_error("AsyncFile was opened before os.fork(); open it again in this process");
    const bool bound = loop_bound.load(std::memory_order_acquire);
    // Refused before any byte moves: nobody on the file's own loop waits for the result.
    if (bound && used_from_another_loop()) {
        future = refused_on_another_loop();
        return false;
    }
    try {
        if (!bound)
            bind_to_loop();
        ensure_io_ready();
    } catch (const BindError& e) {
        // A loop runs (binding got that far): its future carries the real cause.
        nb::object failed = make_failed_future(nb::handle(), *this, exception_class_for_errno(e.err), e.what(), e.err);
        if (failed.is_valid()) {
            future = std::move(failed);
            return false;
        }
        if (!PyErr_Occurred())
            PyErr_SetString(py_globals.os_error, e.what());
        throw nb::python_error();
    } catch (const NoRunningLoop&) {
        nb::object failed = make_failed_future(nb::handle(), py_globals.value_error, "No running event loop", 0);
        if (failed.is_valid()) {
            future = std::move(failed);
            return false;
        }
        if (!PyErr_Occurred())
            PyErr_SetString(py_globals.value_error, "No running event loop");
        throw nb::python_error();
    }
    future = context->make_future();
    if (!future.is_valid())
        throw nb::python_error();
    if (!positional)
        return true;
    if (is_closed()) {
        future = closed_file_error(std::move(future));
        return false;
    }
    if (file_kind == FileKind::positionless) {
        future_set_exception(future, *this, py_globals.os_error, ESPIPE, "Illegal seek");
        return false;
    }
    return true;
}

nb::object IOBackendBase::closed_file_error(nb::object future) {
    future_set_exception(future, py_globals.value_error, 0, "I/O operation on closed file.");
    return future;
}

namespace {

// The room a read to end of file starts with; it doubles whenever it fills.
constexpr uint64_t read_to_end_start = 65536;

// The size of file `fd`, for a step that holds the position's lock in `lock`; -1 after
// unlocking and failing `future` with fstat's error.
int64_t size_or_fail(int fd, std::unique_lock<std::mutex>& lock, OpOwner& owner, nb::handle future) {
    struct stat st;
    if (::fstat(fd, &st) == 0)
        return int64_t(st.st_size);
    int err = errno;
    lock.unlock();
    future_set_exception(future, owner, py_globals.os_error, err, "fstat failed");
    return -1;
}

}  // namespace

bool IOBackendBase::reserve_read(int64_t size, nb::handle future, Reservation& out) {
    if (file_kind != FileKind::sized) {
        // No size to go by: read what the file gives, from the position (or the stream's place).
        if (size == 0) {
            future_set_result_bytes(future, "", 0);
            return false;
        }
        out.to_end = size < 0;
        out.count = out.to_end ? read_to_end_start : uint64_t(size);
        if (file_kind == FileKind::positionless) {
            out.offset = PendingOp::kNoPosition;
            return true;
        }
        std::lock_guard lock(position_mutex);
        out.offset = position;
        out.position_before = position;
        out.moves_position = true;
        if (!out.to_end)
            out.count = std::min<uint64_t>(out.count, uint64_t(INT64_MAX - position));
        out.reserved = out.to_end ? 0 : out.count;
        position += int64_t(out.reserved);
        out.position_after = position;
        out.settles_position = true;
        return true;
    }

    std::unique_lock lock(position_mutex);
    int64_t file_size = size_or_fail(fd, lock, *this, future);
    if (file_size < 0)
        return false;
    int64_t available = file_size - position;
    int64_t count = size < 0 ? available : std::min(size, available);
    if (available <= 0 || count <= 0) {
        lock.unlock();
        future_set_result_bytes(future, "", 0);
        return false;
    }
    out.offset = position;
    out.count = uint64_t(count);
    out.reserved = out.count;
    out.position_before = position;
    out.moves_position = true;
    position += count;
    out.position_after = position;
    return true;
}

bool IOBackendBase::reserve_write(uint64_t length, nb::handle future, Reservation& out) {
    out.count = length;
    if (file_kind == FileKind::positionless) {
        out.offset = PendingOp::kNoPosition;  // a stream has no position to move
        return true;
    }
    std::unique_lock lock(position_mutex);
    int64_t offset = position;
    if (append_mode) {
        int64_t file_size = size_or_fail(fd, lock, *this, future);
        if (file_size < 0)
            return false;
        // Appends submitted earlier may not have reached the file yet: land after them.
        offset = std::max<int64_t>(file_size, append_end_);
    }
    if (length > uint64_t(INT64_MAX - offset)) {
        lock.unlock();
        future_set_exception(future, *this, py_globals.os_error, EFBIG, "write position out of range");
        return false;
    }
    out.offset = offset;
    out.reserved = length;
    out.position_before = position;
    out.moves_position = true;
    out.append_end_before = append_end_;
    position = offset + int64_t(length);
    out.position_after = position;
    if (append_mode)
        append_end_ = position;
    return true;
}

void IOBackendBase::undo_reservation(const Reservation& range) noexcept {
    if (!range.moves_position)
        return;
    std::lock_guard lock(position_mutex);
    // Only when nothing was reserved after it meanwhile (a finalizer run by the allocation, say).
    if (position != range.position_after)
        return;
    position = range.position_before;
    if (append_mode && append_end_ == range.position_after)
        append_end_ = range.append_end_before;
}

PendingOp* IOBackendBase::make_transfer_op(const Reservation& range, nb::handle future, RequestKind kind,
                                           const void* data, HeldView* held) {
    PendingOp* op = nullptr;
    try {
        ResultKind result = kind == RequestKind::Read ? ResultKind::Bytes : ResultKind::Count;
        if (held)
            op = create_held_op(this, *context, *held, future, kind);
        else
            op = create_op(this, *context, max_pooled_size, range.to_end ? 0 : range.count, future, kind, result);
        if (range.to_end)
            make_read_to_end(op, range.count);
        if (kind == RequestKind::Write) {
            std::lock_guard lock(write_order_mutex_);
            writes_running_.insert(writes_issued_ + 1);
            op->write_seq = ++writes_issued_;
        }
    } catch (...) {
        if (!thread_being_ended()) {  // else nothing more of this thread may run
            if (op)
                discard_op(op);
            undo_reservation(range);
        }
        throw;
    }
    op->offset = range.offset;
    op->settles_position = range.settles_position;
    op->reserved = range.reserved;
    if (data)
        std::memcpy(op->buffer(), data, range.count);
    return op;
}

bool IOBackendBase::defer_flush(PendingOp* op) noexcept {
    std::lock_guard lock(write_order_mutex_);
    if (writes_running_.empty())
        return false;
    try {
        flushes_waiting_.emplace_back(writes_issued_, op);
    } catch (const std::bad_alloc&) {
        return false;  // no room to wait in: sync what has reached the file so far
    }
    return true;
}

namespace {
bool overlap(const PendingOp* a, const PendingOp* b) noexcept {
    // Unsigned: a range past the largest offset (whose write fails anyway) must not overflow.
    uint64_t a_start = uint64_t(a->offset), b_start = uint64_t(b->offset);
    return a_start < b_start + b->size && b_start < a_start + a->size;
}
}  // namespace

void IOBackendBase::start_write(PendingOp* op, bool ordered) {
    if (!ordered && op->offset != PendingOp::kNoPosition) {
        std::lock_guard lock(write_order_mutex_);
        // Every write listed was issued before this one.
        bool waits = std::any_of(positional_writes_.begin(), positional_writes_.end(),
                                 [op](const auto& w) { return overlap(w.first, op); });
        try {
            positional_writes_.emplace_back(op, !waits);
        } catch (const std::bad_alloc&) {
            waits = false;  // no room to list it: it goes now
        }
        if (waits)
            return;
    }
    start_transfer(op, ordered);
}

std::vector<PendingOp*> IOBackendBase::settle_finished(PendingOp* op, uint64_t n) {
    if (op->settles_position) {
        std::lock_guard lock(position_mutex);
        if (position == op->offset + int64_t(op->reserved))
            position = op->offset + int64_t(n);
    }
    std::vector<PendingOp*> ready;
    if (!op->write_seq)
        return ready;
    std::lock_guard lock(write_order_mutex_);
    writes_running_.erase(op->write_seq);
    auto listed = std::find_if(positional_writes_.begin(), positional_writes_.end(),
                               [op](const auto& w) { return w.first == op; });
    if (listed != positional_writes_.end()) {
        positional_writes_.erase(listed);
        // In issue order, each waiting write once no write before it overlaps it.
        for (auto w = positional_writes_.begin(); w != positional_writes_.end(); ++w) {
            if (w->second || std::any_of(positional_writes_.begin(), w,
                                         [w](const auto& before) { return overlap(before.first, w->first); }))
                continue;
            w->second = true;
            ready.push_back(w->first);
        }
    }
    while (!flushes_waiting_.empty() &&
           (writes_running_.empty() || *writes_running_.begin() > flushes_waiting_.front().first)) {
        ready.push_back(flushes_waiting_.front().second);
        flushes_waiting_.pop_front();
    }
    return ready;
}

void IOBackendBase::start_released(IOBackendBase* file, const std::vector<PendingOp*>& ready) {
    // The write's hand-over may have released the file's last reference: it is touched only when
    // an op, which holds a reference on it, is there to start.
    for (PendingOp* op : ready) {
        if (op->kind == RequestKind::Write)
            file->start_released_write(op);
        else if (op->wait_only)
            file->on_op_complete(op, 0);
        else
            file->start_flush(op);
    }
}

void IOBackendBase::on_op_complete(PendingOp* op, uint64_t n) {
    std::vector<PendingOp*> ready = settle_finished(op, n);
    try {
        complete_op(op, n);
    } catch (...) {
        start_released(this, ready);  // their futures are not forgotten either way
        throw;
    }
    start_released(this, ready);
}

void IOBackendBase::on_op_error(PendingOp* op, int32_t err) {
    std::vector<PendingOp*> ready = settle_finished(op, 0);
    try {
        fail_op(op, err);
    } catch (...) {
        start_released(this, ready);
        throw;
    }
    start_released(this, ready);
}

nb::object IOBackendBase::seek(int64_t offset, int32_t whence) {
    nb::object future;
    if (!begin_operation(future))
        return future;

    int64_t target;
    {
        std::unique_lock lock(position_mutex);
        int64_t base;
        switch (whence) {
            case 0:
                base = 0;
                break;
            case 1:
                base = position;
                break;
            case 2:
                base = size_or_fail(fd, lock, *this, future);
                if (base < 0)
                    return future;
                break;
            default:
                lock.unlock();
                future_set_exception(future, py_globals.value_error, 0, "Invalid whence value");
                return future;
        }
        bool overflow = __builtin_add_overflow(base, offset, &target);
        if (overflow || target < 0) {
            // A negative position would reach pread/pwrite as a huge offset: refuse it here.
            lock.unlock();
            std::string message = overflow ? std::string("seek position out of range")
                                           : "negative seek position " + std::to_string(target);
            future_set_exception(future, py_globals.value_error, 0, message.c_str());
            return future;
        }
        position = target;
    }
    future_set_result(future, nb::int_(target));
    return future;
}

nb::object IOBackendBase::read(int64_t size) { return start_read(size, false); }

nb::object IOBackendBase::read_some(int64_t size) { return start_read(size, true); }

nb::object IOBackendBase::start_read(int64_t size, bool first_data) {
    nb::object future;
    if (!begin_operation(future))
        return future;
    if (is_closed())
        return closed_file_error(std::move(future));

    Reservation range;
    if (!reserve_read(size, future, range))
        return future;
    PendingOp* op = make_transfer_op(range, future, RequestKind::Read, nullptr);
    const bool stream = range.offset == PendingOp::kNoPosition;
    op->first_data = first_data && stream;
    start_transfer(op, stream);
    return future;
}

nb::object IOBackendBase::write(const Py_buffer& view, HeldView* held) {
    nb::object future;
    if (!begin_operation(future))
        return future;
    if (is_closed())
        return closed_file_error(std::move(future));

    uint64_t length = uint64_t(view.len);
    if (length == 0) {
        future_set_result(future, nb::int_(0));
        return future;
    }
    Reservation range;
    if (!reserve_write(length, future, range))
        return future;
    PendingOp* op = make_transfer_op(range, future, RequestKind::Write, held ? nullptr : view.buf, held);
    start_write(op, append_mode || range.offset == PendingOp::kNoPosition);
    return future;
}

nb::object IOBackendBase::flush() {
    nb::object future;
    if (!begin_operation(future))
        return future;
    if (is_closed()) {
        future_set_exception(future, py_globals.os_error, 0, "flush on closed file");
        return future;
    }
    PendingOp* op = make_sync_op(future);
    // The fsync goes after every write issued before it: once they have finished, from the thread
    // that finishes the last one, when some are still running.
    if (!defer_flush(op))
        start_transfer(op, false);
    return future;
}

nb::object IOBackendBase::read_at(int64_t size, int64_t offset) {
    nb::object future;
    if (!begin_operation(future, true))
        return future;
    if (size == 0) {
        future_set_result_bytes(future, "", 0);
        return future;
    }
    if (direct_align_) {
        start_transfer(make_direct_read(future, uint64_t(size), offset), false);
        return future;
    }
    // The position is not taken: no reservation to give back should memory run out.
    PendingOp* op = create_op(this, *context, max_pooled_size, uint64_t(size), future, RequestKind::Read,
                              ResultKind::Bytes);
    op->offset = offset;
    op->eager = true;
    start_transfer(op, false);
    return future;
}

PendingOp* IOBackendBase::make_direct_read(nb::handle future, uint64_t size, int64_t offset) {
    uint64_t align = direct_align_;
    uint64_t start = uint64_t(offset) / align * align;
    uint64_t end = (uint64_t(offset) + size + align - 1) / align * align;
    // Past the pooled size, so the buffer is a large one: page-aligned.
    PendingOp* op = create_op(this, *context, 0, end - start, future, RequestKind::Read, ResultKind::Aligned);
    op->offset = int64_t(start);
    op->skip = uint64_t(offset) - start;
    op->wanted = size;
    // A direct read comes back short only at the end of the file, where going on would read
    // at an offset that is not aligned.
    op->first_data = true;
    op->eager = true;
    return op;
}

nb::object IOBackendBase::read_at_after(const char* prefix, uint64_t prefix_len, int64_t size, int64_t offset) {
    nb::object future;
    if (!begin_operation(future, true))
        return future;
    if (size == 0) {
        future_set_result_bytes(future, prefix, Py_ssize_t(prefix_len));
        return future;
    }
    if (direct_align_) {
        PendingOp* op = make_direct_read(future, uint64_t(size), offset);
        op->read_target = nb::steal(PyBytes_FromStringAndSize(prefix, Py_ssize_t(prefix_len)));
        if (!op->read_target.is_valid()) {
            discard_op(op);
            throw nb::python_error();
        }
        start_transfer(op, false);
        return future;
    }
    PendingOp* op = create_op(this, *context, max_pooled_size, prefix_len + uint64_t(size), future,
                              RequestKind::Read, ResultKind::Bytes);
    std::memcpy(op->data, prefix, prefix_len);
    op->data += prefix_len;
    op->size = uint64_t(size);
    op->prefix = prefix_len;
    op->offset = offset;
    op->eager = true;
    start_transfer(op, false);
    return future;
}

nb::object IOBackendBase::read_at_into(HeldView& view, int64_t offset) {
    nb::object future;
    if (!begin_operation(future, true))
        return future;
    if (view->len == 0) {
        future_set_result(future, nb::int_(0));
        return future;
    }
    uint64_t align = direct_align_;
    if (align && (uint64_t(offset) % align || uint64_t(view->len) % align ||
                  reinterpret_cast<uintptr_t>(view->buf) % direct_memory_align_)) {
        // Not aligned as a direct transfer must be: read into an aligned buffer, then copied.
        PendingOp* op = make_direct_read(future, uint64_t(view->len), offset);
        op->held_view = std::move(view);
        start_transfer(op, false);
        return future;
    }
    PendingOp* op = create_held_op(this, *context, view, future, RequestKind::Read);
    op->offset = offset;
    op->first_data = align != 0;  // short only at the end of the file
    op->eager = true;
    start_transfer(op, false);
    return future;
}

nb::object IOBackendBase::write_at(const Py_buffer& view, int64_t offset, HeldView* held) {
    nb::object future;
    if (!begin_operation(future, true))
        return future;
    if (view.len == 0) {
        future_set_result(future, nb::int_(0));
        return future;
    }
    Reservation range;
    range.offset = offset;
    range.count = uint64_t(view.len);
    PendingOp* op = make_transfer_op(range, future, RequestKind::Write, held ? nullptr : view.buf, held);
    op->eager = true;
    // The kernel puts an O_APPEND write at the end whatever the offset: appends land in issue order.
    start_write(op, append_mode);
    return future;
}

nb::object IOBackendBase::sync(bool data_only) { return after_writes(data_only, false); }

nb::object IOBackendBase::writes_done() { return after_writes(false, true); }

nb::object IOBackendBase::after_writes(bool data_only, bool wait_only) {
    nb::object future;
    if (!begin_operation(future))
        return future;
    if (is_closed())
        return closed_file_error(std::move(future));
    PendingOp* op = make_sync_op(future);
    op->data_only = data_only;
    op->wait_only = wait_only;
    // Like flush(): after every write issued on this file before it.
    if (defer_flush(op))
        return future;
    if (wait_only) {
        discard_op(op);  // no write is running: nothing to wait for
        future_set_result(future, nb::none());
    } else {
        start_flush(op);
    }
    return future;
}

nb::object IOBackendBase::close() {
    if (loop_bound.load() && !inherited()) {
        nb::object future = context->make_future();
        if (!future.is_valid())
            throw nb::python_error();
        close_impl();
        future_set_result(future, Py_None);
        return future;
    }
    // Never bind just to close: use the running loop if there is one, else answer None.
    nb::object running = nb::steal(running_loop());
    if (!running.is_valid()) {
        PyErr_Clear();
        close_impl();
        return nb::none();
    }
    nb::object future = nb::steal(PyObject_CallMethodNoArgs(running.ptr(), py_globals.create_future_name));
    running.reset();
    if (!future.is_valid()) {
        nb::python_error error;  // fetched before close_impl lets other threads run
        close_impl();
        throw error;
    }
    future_set_result(future, Py_None);
    close_impl();
    return future;
}

bool IOBackendBase::begin_close() noexcept {
    bool expected = true;
    return is_open.compare_exchange_strong(expected, false);
}

void IOBackendBase::wait_in_flight() {
    // In a forked child the operations in flight belong to the parent's threads.
    if (close_timeout_ms <= 0 || ops_in_flight() <= 0 || inherited())
        return;
    // Completions take the interpreter lock after counting themselves finished; let them have it.
    InterpreterUnlocked unlocked;
    int64_t step = 1, waited = 0;
    // At interpreter exit nothing will run the loop again: stop waiting for its operations.
    while (ops_in_flight() > 0 && waited < close_timeout_ms && !interpreter_gate::is_closed()) {
        reap_while_waiting();
        if (ops_in_flight() <= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        waited += step;
        step = std::min<int64_t>(step * 2, 32);
    }
}

void IOBackendBase::close_descriptor() noexcept {
    int closing = fd.exchange(-1);
    if (closing != -1 && owns_fd_)
        ::close(closing);
}

}  // namespace vorrel
