// Interpreter objects cached once at import: exception classes, get_running_loop, method names.
#pragma once

#include <Python.h>

namespace vorrel {

/// Write-once strong references, filled by cache_interpreter_objects() and never released.
struct PyGlobals {
    PyObject* os_error = nullptr;
    PyObject* file_not_found_error = nullptr;
    PyObject* file_exists_error = nullptr;
    PyObject* permission_error = nullptr;
    PyObject* value_error = nullptr;
    PyObject* set_result_name = nullptr;
    PyObject* set_exception_name = nullptr;
    PyObject* create_future_name = nullptr;
    PyObject* call_soon_threadsafe_name = nullptr;
    PyObject* base_events = nullptr;         // the module asyncio.base_events
    PyObject* base_create_future = nullptr;  // asyncio.BaseEventLoop.create_future
    PyObject* get_running_loop_or_none = nullptr;  // asyncio._get_running_loop
    PyObject* current_task = nullptr;              // asyncio.current_task
    // watch_descriptor(add_reader, fd, callback, settled): a Python function, so that the
    // loop runs add_reader without native frames on the stack (see loop_dispatcher.cpp).
    PyObject* watch_descriptor = nullptr;
    // The loop standing in for asyncio's where none runs (trio's, for one): a callable the Python
    // layer sets, answering such a loop or None. Replaced only with the interpreter lock held.
    PyObject* other_loop = nullptr;
};

extern PyGlobals py_globals;

/// Fills py_globals; throws std::runtime_error naming the object that could not be obtained
/// (the module's import then fails).
void cache_interpreter_objects();

/// The running asyncio loop or, where none runs, the loop other_loop answers: a new reference,
/// None when there is neither, or null with the error raised. Interpreter lock held.
PyObject* running_loop_or_none();

/// running_loop_or_none() without the None: RuntimeError("no running event loop") instead.
PyObject* running_loop();

/// Makes `finder` (a callable, or None) other_loop.
void set_other_loop(PyObject* finder);

}  // namespace vorrel
