// The life of one operation: made on the loop thread, completed on an I/O thread, resolved
// on the loop thread by the dispatcher's drain, which builds its result (an os.stat_result
// natively: a filesystem stat is answered with it many thousand times a second, and building it
// in Python cost more than the stat itself) and settles its future.
#include "bridge/pending_op.h"

#include <fcntl.h>
#include <structmember.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "bridge/loop_context.h"
#include "bridge/loop_dispatcher.h"
#include "bridge/os_error.h"
#include "bridge/py_globals.h"
#include "bridge/thread_end.h"

namespace nb = nanobind;

namespace vorrel {

void make_read_to_end(PendingOp* op, uint64_t initial) {
    op->growable.resize(initial);  // may throw std::bad_alloc before any I/O
    op->data = op->growable.data();
    op->read_target.reset();
    op->to_end = true;
    op->size = initial;
}

namespace {

// An op with what every op starts with; the caller gives it its data.
std::unique_ptr<PendingOp> new_op(OpOwner* owner, LoopContext& context, nb::handle future, uint64_t size,
                                  RequestKind kind, ResultKind result) {
    auto op = std::make_unique<PendingOp>();
    op->owner = owner;
    op->context = &context;
    op->result = result;
    op->system_errors = !owner || owner->system_errors();
    op->future = nb::borrow(future);
    op->size = size;
    op->kind = kind;
    return op;
}

// The made op, holding a reference on its owner and counted as started.
PendingOp* started(std::unique_ptr<PendingOp> op) {
    if (op->owner) {
        op->owner->retain();
        op->owner->op_started();
    }
    return op.release();
}

}  // namespace

PendingOp* create_op(OpOwner* owner, LoopContext& context, uint64_t pooled_limit, uint64_t size,
                     nb::handle future, RequestKind kind, ResultKind result) {
    std::unique_ptr<PendingOp> op = new_op(owner, context, future, size, kind, result);
    if (kind == RequestKind::Read && result == ResultKind::Bytes) {
        op->read_target = nb::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size)));
        if (!op->read_target.is_valid())
            throw nb::python_error();
        op->data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(op->read_target.ptr()));
    } else if (size > pooled_limit) {
        op->large_buffer = BufferPool::instance().acquire_large(size);
        op->data = op->large_buffer->data.get();
    } else {
        op->pooled_buffer = BufferPool::instance().acquire(size);
        op->data = op->pooled_buffer ? op->pooled_buffer->data.get() : nullptr;
    }
    return started(std::move(op));
}

PendingOp* create_held_op(OpOwner* owner, LoopContext& context, HeldView& view, nb::handle future,
                          RequestKind kind) {
    std::unique_ptr<PendingOp> op = new_op(owner, context, future, uint64_t(view->len), kind, ResultKind::Count);
    op->data = static_cast<uint8_t*>(view->buf);
    op->held_view = std::move(view);
    return started(std::move(op));
}

void complete_op(PendingOp* op, uint64_t n) {
    // First step: a closing file waits for this count while it may hold the interpreter lock.
    if (op->owner)
        op->owner->op_finished();
    op->context->dispatcher().post_completion(op, n, 0);
}

void fail_op(PendingOp* op, int err) {
    if (op->owner)
        op->owner->op_finished();
    op->context->dispatcher().post_completion(op, 0, err);
}

int future_done(nb::handle future) {
    static PyObject* done_name = PyUnicode_InternFromString("done");
    nb::object done = nb::steal(
        done_name ? park_if_ended([&] { return PyObject_CallMethodNoArgs(future.ptr(), done_name); }) : nullptr);
    return done.is_valid() ? PyObject_IsTrue(done.ptr()) : -1;
}

std::optional<nb::python_error> settle_future(nb::handle future, PyObject* method, nb::handle value,
                                              bool may_be_done) {
    int already = may_be_done ? future_done(future) : 0;
    if (already == 1)
        return std::nullopt;
    if (already == 0 && value.is_valid()) {
        // Resolving schedules the future's callbacks: interpreter code.
        PyObject* result = park_if_ended([&] { return PyObject_CallMethodOneArg(future.ptr(), method, value.ptr()); });
        if (result) {
            Py_DECREF(result);
            return std::nullopt;
        }
    }
    // Otherwise the value could not be made (memory) or a call failed.
    if (!PyErr_Occurred())
        return std::nullopt;
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return nb::python_error();
    PyErr_WriteUnraisable(future.ptr());
    return std::nullopt;
}

namespace {


/// Where each field of os.stat_result sits. The first ten are the tuple of the stat call
/// (the last three of them, the integer times, have no name); the named ones are found through
/// the type's members, so a Python that orders or extends them differently is followed.
struct StatLayout {
    PyTypeObject* type = nullptr;  // os.stat_result, kept for the life of the process
    Py_ssize_t size = 0;           // every field, visible or named only
    Py_ssize_t atime = -1, mtime = -1, ctime = -1;           // float seconds
    Py_ssize_t atime_ns = -1, mtime_ns = -1, ctime_ns = -1;  // integer nanoseconds
    Py_ssize_t blksize = -1, blocks = -1, rdev = -1;
};

constexpr Py_ssize_t mode_index = 0, ino_index = 1, dev_index = 2, nlink_index = 3, uid_index = 4,
                     gid_index = 5, size_index = 6, int_atime_index = 7, int_mtime_index = 8,
                     int_ctime_index = 9;

const StatLayout& layout() {
    static const StatLayout found = [] {
        StatLayout result;
        nb::object os_module = nb::module_::import_("os");
        nb::object type = os_module.attr("stat_result");
        auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());
        nb::object fields = type.attr("n_fields");
        result.size = nb::cast<Py_ssize_t>(fields);
        for (PyMemberDef* member = type_object->tp_members; member && member->name; ++member) {
            Py_ssize_t index =
                (member->offset - Py_ssize_t(offsetof(PyTupleObject, ob_item))) / Py_ssize_t(sizeof(PyObject*));
            std::string_view name = member->name;
            Py_ssize_t* slot = name == "st_atime"      ? &result.atime
                               : name == "st_mtime"    ? &result.mtime
                               : name == "st_ctime"    ? &result.ctime
                               : name == "st_atime_ns" ? &result.atime_ns
                               : name == "st_mtime_ns" ? &result.mtime_ns
                               : name == "st_ctime_ns" ? &result.ctime_ns
                               : name == "st_blksize"  ? &result.blksize
                               : name == "st_blocks"   ? &result.blocks
                               : name == "st_rdev"     ? &result.rdev
                                                       : nullptr;
            if (slot)
                *slot = index;
        }
        result.type = reinterpret_cast<PyTypeObject*>(type.release().ptr());
        return result;
    }();
    return found;
}

// As os.stat: -1 stays -1 rather than becoming the largest unsigned number.
PyObject* id_value(uint32_t id) {
    return id == uint32_t(-1) ? PyLong_FromLong(-1) : PyLong_FromUnsignedLong(id);
}

PyObject* nanoseconds(int64_t seconds, uint32_t nanos) {
    int64_t total;
    if (!__builtin_mul_overflow(seconds, int64_t(1000000000), &total) &&
        !__builtin_add_overflow(total, int64_t(nanos), &total))
        return PyLong_FromLongLong(total);
    // Beyond 64 bits: Python's integers take it, as os.stat's do.
    nb::object s = nb::steal(PyLong_FromLongLong(seconds));
    nb::object billion = nb::steal(PyLong_FromLong(1000000000));
    nb::object scaled =
        nb::steal(s.is_valid() && billion.is_valid() ? PyNumber_Multiply(s.ptr(), billion.ptr()) : nullptr);
    nb::object n = nb::steal(PyLong_FromUnsignedLong(nanos));
    return scaled.is_valid() && n.is_valid() ? PyNumber_Add(scaled.ptr(), n.ptr()) : nullptr;
}

void put(PyObject* result, Py_ssize_t index, PyObject* value) {
    if (index >= 0)
        PyStructSequence_SET_ITEM(result, index, value);
    else
        Py_XDECREF(value);
}

}  // namespace

nb::object stat_result_from_statx(const struct statx& st) {
    const StatLayout* fields_found;
    try {
        fields_found = &layout();
    } catch (nb::python_error& error) {
        error.restore();
        return nb::object();
    }
    const StatLayout& fields = *fields_found;
    nb::object result = nb::steal(PyStructSequence_New(fields.type));
    if (!result.is_valid())
        return result;
    PyObject* r = result.ptr();
    PyStructSequence_SET_ITEM(r, mode_index, PyLong_FromLong(long(st.stx_mode)));
    PyStructSequence_SET_ITEM(r, ino_index, PyLong_FromUnsignedLongLong(st.stx_ino));
    PyStructSequence_SET_ITEM(r, dev_index, PyLong_FromUnsignedLongLong(makedev(st.stx_dev_major, st.stx_dev_minor)));
    PyStructSequence_SET_ITEM(r, nlink_index, PyLong_FromUnsignedLong(st.stx_nlink));
    PyStructSequence_SET_ITEM(r, uid_index, id_value(st.stx_uid));
    PyStructSequence_SET_ITEM(r, gid_index, id_value(st.stx_gid));
    PyStructSequence_SET_ITEM(r, size_index, PyLong_FromUnsignedLongLong(st.stx_size));
    const statx_timestamp* times[] = {&st.stx_atime, &st.stx_mtime, &st.stx_ctime};
    const Py_ssize_t int_index[] = {int_atime_index, int_mtime_index, int_ctime_index};
    const Py_ssize_t float_index[] = {fields.atime, fields.mtime, fields.ctime};
    const Py_ssize_t ns_index[] = {fields.atime_ns, fields.mtime_ns, fields.ctime_ns};
    for (int i = 0; i < 3; ++i) {
        int64_t sec = times[i]->tv_sec;
        uint32_t nsec = times[i]->tv_nsec;
        PyStructSequence_SET_ITEM(r, int_index[i], PyLong_FromLongLong(sec));
        put(r, float_index[i], PyFloat_FromDouble(double(sec) + nsec * 1e-9));
        put(r, ns_index[i], nanoseconds(sec, nsec));
    }
    put(r, fields.blksize, PyLong_FromLong(long(st.stx_blksize)));
    put(r, fields.blocks, PyLong_FromLongLong(int64_t(st.stx_blocks)));
    put(r, fields.rdev, PyLong_FromUnsignedLongLong(makedev(st.stx_rdev_major, st.stx_rdev_minor)));
    // Whatever else this Python's stat_result has is what os.stat leaves unset on Linux.
    for (Py_ssize_t i = 0; i < fields.size; ++i) {
        PyObject* item = PyStructSequence_GET_ITEM(r, i);
        if (!item && !PyErr_Occurred()) {
            Py_INCREF(Py_None);
            PyStructSequence_SET_ITEM(r, i, Py_None);
        }
    }
    if (PyErr_Occurred())
        return nb::object();  // a value could not be made (memory)
    return result;
}

namespace {

// Releases everything the op holds and destroys it. Interpreter lock held.
void destroy_op(PendingOp* op) {
    // The future's last reference may run its finalizer (an error nobody retrieved is logged).
    park_if_ended([op] {
        op->future.reset();
        op->read_target.reset();
        op->filename.reset();
        op->filename2.reset();
        // Releasing the writer's buffer may run interpreter code (a class's __release_buffer__).
        op->held_view.reset();
        op->payload.reset();
    });
    if (op->pooled_buffer)
        BufferPool::instance().release(std::move(op->pooled_buffer));
    if (op->large_buffer)
        BufferPool::instance().release_large(std::move(op->large_buffer));
    OpOwner* owner = op->owner;
    LoopContext* context = op->context;
    delete op;
    if (owner)
        owner->release();
    else
        context->release();
}

// Whether the future still waits for its result; false when it is done or done() fails.
bool future_pending(nb::handle future) {
    int done = future_done(future);
    if (done < 0)
        PyErr_Clear();
    return done == 0;
}

nb::object completion_error(const PendingOp* op, int err) {
    if (op->system_errors)
        return make_system_error(err, op->filename, op->filename2);
    return make_exception(exception_class_for_errno(err), err, "I/O operation failed");
}

}  // namespace

std::optional<nb::python_error> resolve_op(PendingOp* op, uint64_t n, int err) {
    if (err != 0) {
        auto interrupt = settle_future(op->future, py_globals.set_exception_name, completion_error(op, err), true);
        destroy_op(op);
        return interrupt;
    }
    nb::object value;
    switch (op->result) {
        case ResultKind::Bytes: {
            if (op->to_end) {
                value = nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(op->growable.data()),
                                                            Py_ssize_t(n)));
                break;
            }
            PyObject* data = op->read_target.release().ptr();
            if (n < op->size && _PyBytes_Resize(&data, Py_ssize_t(op->prefix + n)) != 0)
                data = nullptr;  // resize failed and freed the object; the error is pending
            value = nb::steal(data);
            break;
        }
        case ResultKind::Count:
            value = nb::steal(PyLong_FromUnsignedLongLong(n));
            break;
        case ResultKind::Descriptor:
            if (!future_pending(op->future)) {
                ::close(int(n));  // its caller was cancelled while the kernel opened the file
                destroy_op(op);
                return std::nullopt;
            }
            value = nb::steal(PyLong_FromUnsignedLongLong(n));
            break;
        case ResultKind::Stat:
            value = stat_result_from_statx(*reinterpret_cast<const struct statx*>(op->buffer()));
            break;
        case ResultKind::Aligned: {
            uint64_t got = n > op->skip ? std::min(n - op->skip, op->wanted) : 0;
            const uint8_t* part = op->buffer() + op->skip;
            if (op->held_view) {
                std::memcpy(op->held_view->buf, part, got);
                value = nb::steal(PyLong_FromUnsignedLongLong(got));
            } else if (op->read_target.is_valid()) {
                Py_ssize_t before = PyBytes_GET_SIZE(op->read_target.ptr());
                value = nb::steal(PyBytes_FromStringAndSize(nullptr, before + Py_ssize_t(got)));
                if (value.is_valid()) {
                    char* into = PyBytes_AS_STRING(value.ptr());
                    std::memcpy(into, PyBytes_AS_STRING(op->read_target.ptr()), size_t(before));
                    std::memcpy(into + before, part, got);
                }
            } else {
                value = nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(part), Py_ssize_t(got)));
            }
            break;
        }
        case ResultKind::None:
            value = nb::none();
            break;
        case ResultKind::Payload:
            if (!future_pending(op->future)) {
                destroy_op(op);  // its caller was cancelled meanwhile: the payload gives back what it holds
                return std::nullopt;
            }
            value = op->payload->result();
            break;
    }
    auto interrupt = settle_future(op->future, py_globals.set_result_name, value, true);
    destroy_op(op);
    return interrupt;
}

void discard_op(PendingOp* op) {
    if (op->owner)
        op->owner->op_finished();
    destroy_op(op);
}

void discard_completed_op(PendingOp* op, uint64_t n, int err) {
    if (op->result == ResultKind::Descriptor && err == 0)
        ::close(int(n));
    destroy_op(op);
}

}  // namespace vorrel
