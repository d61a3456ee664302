// Making a loop's futures, as its create_future() would.
#include "bridge/future_maker.h"

#include <stdexcept>

#include "bridge/py_globals.h"
#include "bridge/thread_end.h"

namespace nb = nanobind;

namespace vorrel {
namespace {

// The future class asyncio's create_future instantiates, or an invalid object.
nb::object stock_future_class() {
    nb::object futures = nb::steal(PyObject_GetAttrString(py_globals.base_events, "futures"));
    nb::object future_class;
    if (futures.is_valid())
        future_class = nb::steal(PyObject_GetAttrString(futures.ptr(), "Future"));
    if (!future_class.is_valid())
        PyErr_Clear();
    return future_class;
}

}  // namespace

FutureMaker::FutureMaker(nb::handle loop) {
    nb::object method = nb::steal(PyObject_GetAttr(loop.ptr(), py_globals.create_future_name));
    if (!method.is_valid()) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get create_future from loop");
    }
    bool stock = PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == py_globals.base_create_future &&
                 PyMethod_GET_SELF(method.ptr()) == loop.ptr();
    if (stock) {
        nb::object future_class = stock_future_class();
        nb::object kwargs = nb::steal(PyDict_New());
        if (future_class.is_valid() && kwargs.is_valid() &&
            PyDict_SetItemString(kwargs.ptr(), "loop", loop.ptr()) == 0) {
            callable_ = std::move(future_class);
            kwargs_ = std::move(kwargs);
            return;
        }
        PyErr_Clear();  // ask the method instead
    }
    callable_ = std::move(method);
}

nb::object FutureMaker::make() const {
    if (kwargs_.is_valid()) {
        // The dict is only read by Future.__init__ and is never seen by anyone else.
        static PyObject* no_args = PyTuple_New(0);
        return nb::steal(park_if_ended([&] { return PyObject_Call(callable_.ptr(), no_args, kwargs_.ptr()); }));
    }
    return nb::steal(park_if_ended([&] { return PyObject_CallNoArgs(callable_.ptr()); }));
}

void FutureMaker::reset() {
    callable_.reset();
    kwargs_.reset();
}

}  // namespace vorrel
