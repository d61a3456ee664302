// Fills the cache of interpreter objects used by the I/O paths.
#include "bridge/py_globals.h"

#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace vorrel {

PyGlobals py_globals;

namespace {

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

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) {
        PyErr_Clear();
        throw std::runtime_error(std::string("cannot intern ") + text);
    }
    return s;
}

}  // namespace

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
    py_globals.get_running_loop = import_attr(asyncio.ptr(), "asyncio", "get_running_loop");

    py_globals.base_events = import_module("asyncio.base_events");
    nb::object base_loop = nb::steal(import_attr(py_globals.base_events, "asyncio.base_events", "BaseEventLoop"));
    py_globals.base_create_future = import_attr(base_loop.ptr(), "BaseEventLoop", "create_future");

    py_globals.set_result_name = intern("set_result");
    py_globals.set_exception_name = intern("set_exception");
    py_globals.create_future_name = intern("create_future");
    py_globals.call_soon_threadsafe_name = intern("call_soon_threadsafe");
}

}  // namespace vorrel
