// The life of one operation: made on the loop thread, completed on an I/O thread, resolved
// on the loop thread by the dispatcher's drain.
#include "bridge/pending_op.h"

#include <unistd.h>

#include <new>

#include "bridge/loop_context.h"
#include "bridge/loop_dispatcher.h"
#include "bridge/os_error.h"
#include "bridge/py_globals.h"
#include "bridge/stat_result.h"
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

PendingOp* create_op(OpOwner* owner, LoopContext& context, uint64_t pooled_limit, uint64_t size,
                     nb::handle future, RequestKind kind, ResultKind result) {
    auto op = std::make_unique<PendingOp>();
    op->owner = owner;
    op->context = &context;
    op->result = result;
    op->system_errors = !owner || owner->system_errors();
    op->future = nb::borrow(future);
    op->size = size;
    op->kind = kind;
    if (kind == RequestKind::Read && result == ResultKind::Bytes) {
        op->read_target = nb::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size)));
        if (!op->read_target.is_valid())
            throw nb::python_error();
        op->data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(op->read_target.ptr()));
    } else if (size > pooled_limit) {
        op->heap_buffer.reset(new uint8_t[size]);
        op->data = op->heap_buffer.get();
    } else {
        op->pooled_buffer = BufferPool::instance().acquire(size);
        op->data = op->pooled_buffer ? op->pooled_buffer->data.get() : nullptr;
    }
    if (owner) {
        owner->retain();
        owner->op_started();
    } else {
        context.retain();
    }
    return op.release();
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

namespace {

// Releases everything the op holds and destroys it. Interpreter lock held.
void destroy_op(PendingOp* op) {
    // The future's last reference may run its finalizer (an error nobody retrieved is logged).
    park_if_ended([op] {
        op->future.reset();
        op->read_target.reset();
        op->filename.reset();
        op->filename2.reset();
    });
    if (op->pooled_buffer)
        BufferPool::instance().release(std::move(op->pooled_buffer));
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
            if (n < op->size && _PyBytes_Resize(&data, Py_ssize_t(n)) != 0)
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
        case ResultKind::None:
            value = nb::none();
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
