// The life of one operation: made on the loop thread, completed on an I/O thread, resolved
// on the loop thread through the dispatcher.
#include "bridge/pending_op.h"

#include "backend/io_backend.h"
#include "bridge/interpreter_gate.h"
#include "bridge/loop_dispatcher.h"
#include "bridge/os_error.h"
#include "bridge/py_globals.h"

namespace nb = nanobind;

namespace vorrel {
namespace {

// Gives the buffer back and frees the record; the interpreter references must already be gone.
void destroy_op(PendingOp* op) noexcept {
    if (op->pooled_buffer)
        BufferPool::instance().release(std::move(op->pooled_buffer));
    delete op;
}

// The interpreter is exiting: nothing may be called or released through it any more.
void abandon_op(PendingOp* op) noexcept {
    (void) op->future.release();
    (void) op->set_result.release();
    (void) op->set_exception.release();
    IOBackendBase* backend = op->backend;
    destroy_op(op);
    backend->release_ref_detached();
}

// Posts `value` with the future's bound `method` (set_result or set_exception), then drops the op.
// Interpreter lock held.
void deliver(PendingOp* op, nb::object method, nb::object value) noexcept {
    op->future.reset();
    op->set_result.reset();
    op->set_exception.reset();
    if (!value.is_valid())
        PyErr_Print();  // the result could not be made (memory); the future stays pending
    else
        op->dispatcher->post(std::move(method), std::move(value));
    IOBackendBase* backend = op->backend;
    destroy_op(op);
    backend->release_ref();
}

}  // namespace

PendingOp* create_op(IOBackendBase& backend, uint64_t size, nb::handle future, ResultKind kind) {
    auto op = std::make_unique<PendingOp>();
    op->backend = &backend;
    op->dispatcher = backend.dispatcher;
    op->future = nb::borrow(future);
    op->set_result = nb::steal(PyObject_GetAttr(future.ptr(), py_globals.set_result_name));
    if (!op->set_result.is_valid())
        throw nb::python_error();
    op->set_exception = nb::steal(PyObject_GetAttr(future.ptr(), py_globals.set_exception_name));
    if (!op->set_exception.is_valid())
        throw nb::python_error();
    op->size = size;
    op->result_kind = kind;
    if (size > backend.max_pooled_size)
        op->heap_buffer.reset(new uint8_t[size]);
    else
        op->pooled_buffer = BufferPool::instance().acquire(size);
    backend.retain();
    return op.release();
}

void complete_op(PendingOp* op, uint64_t n) noexcept {
    op->backend->in_flight.fetch_sub(1);
    interpreter_gate::Pass pass;
    if (!pass)
        return abandon_op(op);
    nb::gil_scoped_acquire gil;

    nb::object value;
    switch (op->result_kind) {
        case ResultKind::Bytes:
            value = nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(op->buffer()), Py_ssize_t(n)));
            break;
        case ResultKind::Int:
            value = nb::steal(PyLong_FromUnsignedLongLong(n));
            break;
        default:
            value = nb::none();
            break;
    }
    nb::object method = std::move(op->set_result);
    deliver(op, std::move(method), std::move(value));
}

void fail_op(PendingOp* op, int err) noexcept {
    op->backend->in_flight.fetch_sub(1);
    interpreter_gate::Pass pass;
    if (!pass)
        return abandon_op(op);
    nb::gil_scoped_acquire gil;

    nb::object exc = make_exception(exception_class_for_errno(err), err, "I/O operation failed");
    nb::object method = std::move(op->set_exception);
    deliver(op, std::move(method), std::move(exc));
}

void fail_op_inline(PendingOp* op, int err) noexcept {
    op->backend->in_flight.fetch_sub(1);
    nb::object exc = make_exception(exception_class_for_errno(err), err, "I/O operation failed");
    if (exc.is_valid()) {
        PyObject* result = PyObject_CallOneArg(op->set_exception.ptr(), exc.ptr());
        if (result)
            Py_DECREF(result);
        else
            PyErr_Print();
    } else {
        PyErr_Print();
    }
    op->future.reset();
    op->set_result.reset();
    op->set_exception.reset();
    IOBackendBase* backend = op->backend;
    destroy_op(op);
    backend->release_ref();
}

}  // namespace vorrel
