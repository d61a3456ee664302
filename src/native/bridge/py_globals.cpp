// Fills the cache of interpreter objects used by the I/O paths.
#include "bridge/py_globals.h"

#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace vorrel {

// Starts with every member null through its defaults; other_loop stays null until set_other_loop
// stores a finder, and running_loop_or_none then only consults asyncio.
PyGlobals py_globals;

namespace {

// Returns a new reference. On failure the Python error is cleared so the C++ exception alone
// carries it, with a text such as "cannot read builtins.OSError".
PyObject* import_attr(PyObject* module, const char* module_name, const char* name) {
    PyObject* value = PyObject_GetAttrString(module, name);
    if (!value) {
        PyErr_Clear();
        throw std::runtime_error(std::string("cannot read ") + module_name + "." + name);
    }
    return value;
}

PyObject* import_module(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (!module) {
        PyErr_Clear();
        throw std::runtime_error(std::string("cannot import ") + name);
    }
    return module;
}

// PyDict_GetItemString sets no error on a missing key, so there is nothing to clear. The incref
// turns the borrowed value into a reference of the caller's that outlives the dict.
PyObject* import_attr_from_dict(PyObject* dict, const char* name) {
    PyObject* value = PyDict_GetItemString(dict, name);  // borrowed
    if (!value)
        throw std::runtime_error(std::string("cannot make ") + name);
    Py_INCREF(value);
    return value;
}

// Returns a new reference to the interned string, kept for naming methods in later calls.
PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) {
        PyErr_Clear();
        throw std::runtime_error(std::string("cannot intern ") + text);
    }
    return s;
}

// Asks a loop to watch a descriptor and reports whether it could. Called by the loop itself
// (through call_soon), so a loop that cannot watch descriptors never reports an error.
constexpr const char* watch_descriptor_source = R"(
def watch_descriptor(add_reader, fd, callback, settled):
    try:
        add_reader(fd, callback)
    except Exception:
        settled(False)
    else:
        settled(True)
)";

// The scope needs __builtins__ so that `Exception` resolves when the function runs. Running the
// source with Py_file_input only executes the def and yields None, which `done` drops. The
// function is then read out of the scope, which remains its globals.
PyObject* make_watch_descriptor() {
    nb::object scope = nb::steal(PyDict_New());
    if (!scope.is_valid() || PyDict_SetItemString(scope.ptr(), "__builtins__", PyEval_GetBuiltins()) != 0) {
        PyErr_Clear();
        throw std::runtime_error("cannot make watch_descriptor");
    }
    nb::object done = nb::steal(PyRun_String(watch_descriptor_source, Py_file_input, scope.ptr(), scope.ptr()));
    if (!done.is_valid()) {
        PyErr_Clear();
        throw std::runtime_error("cannot make watch_descriptor");
    }
    return import_attr_from_dict(scope.ptr(), "watch_descriptor");
}

}  // namespace

// Any step that fails throws at once, so the module import fails. Fields filled before that step
// keep the references already stored in them.
void cache_interpreter_objects() {
    // Modules and classes are only needed while their members are read; nb::object drops them
    // on every path, exceptions included.
    nb::object builtins = nb::steal(import_module("builtins"));
    py_globals.os_error = import_attr(builtins.ptr(), "builtins", "OSError");
    py_globals.file_not_found_error = import_attr(builtins.ptr(), "builtins", "FileNotFoundError");
    py_globals.file_exists_error = import_attr(builtins.ptr(), "builtins", "FileExistsError");
    py_globals.permission_error = import_attr(builtins.ptr(), "builtins", "PermissionError");
    py_globals.value_error = import_attr(builtins.ptr(), "builtins", "ValueError");

    nb::object asyncio = nb::steal(import_module("asyncio"));
    py_globals.get_running_loop_or_none = import_attr(asyncio.ptr(), "asyncio", "_get_running_loop");
    py_globals.current_task = import_attr(asyncio.ptr(), "asyncio", "current_task");
    py_globals.watch_descriptor = make_watch_descriptor();

    // Kept in py_globals itself, unlike builtins and asyncio, which are dropped when this function
    // returns.
    py_globals.base_events = import_module("asyncio.base_events");
    nb::object base_loop = nb::steal(import_attr(py_globals.base_events, "asyncio.base_events", "BaseEventLoop"));
    py_globals.base_create_future = import_attr(base_loop.ptr(), "BaseEventLoop", "create_future");

    py_globals.set_result_name = intern("set_result");
    py_globals.set_exception_name = intern("set_exception");
    py_globals.create_future_name = intern("create_future");
    py_globals.call_soon_threadsafe_name = intern("call_soon_threadsafe");
}

// In a thread with no asyncio loop, _get_running_loop returns None, and a finder, when set,
// answers instead. A failed first call returns null, which is not Py_None, so it is passed
// straight back.
PyObject* running_loop_or_none() {
    PyObject* loop = PyObject_CallNoArgs(py_globals.get_running_loop_or_none);
    if (loop != Py_None || !py_globals.other_loop)
        return loop;
    Py_DECREF(loop);
    // Held across the call: the finder may replace itself.
    nb::object finder = nb::borrow(py_globals.other_loop);
    return PyObject_CallNoArgs(finder.ptr());
}

// Turns the None answer into RuntimeError; the reference taken on None is dropped first.
PyObject* running_loop() {
    PyObject* loop = running_loop_or_none();
    if (loop == Py_None) {
        Py_DECREF(loop);
        PyErr_SetString(PyExc_RuntimeError, "no running event loop");
        return nullptr;
    }
    return loop;
}

// The new reference is taken before the old one is dropped. Passing the current finder again
// therefore never frees it, and any code run by the old one's release already sees the new value.
void set_other_loop(PyObject* finder) {
    PyObject* old = py_globals.other_loop;
    py_globals.other_loop = finder == Py_None ? nullptr : Py_NewRef(finder);
    Py_XDECREF(old);
}

}  // namespace vorrel
