// Fills the cache of interpreter objects used by the I/O paths.
#include "bridge/py_globals.h"

#include <stdexcept>
#include <string>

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
    PyObject* builtins = import_module("builtins");
    try {
        py_globals.os_error = import_attr(builtins, "builtins", "OSError");
        py_globals.file_not_found_error = import_attr(builtins, "builtins", "FileNotFoundError");
        py_globals.file_exists_error = import_attr(builtins, "builtins", "FileExistsError");
        py_globals.permission_error = import_attr(builtins, "builtins", "PermissionError");
        py_globals.value_error = import_attr(builtins, "builtins", "ValueError");
    } catch (...) {
        Py_DECREF(builtins);
        throw;
    }
    Py_DECREF(builtins);

    PyObject* asyncio = import_module("asyncio");
    try {
        py_globals.get_running_loop = import_attr(asyncio, "asyncio", "get_running_loop");
    } catch (...) {
        Py_DECREF(asyncio);
        throw;
    }
    Py_DECREF(asyncio);

    py_globals.base_events = import_module("asyncio.base_events");
    PyObject* base_loop = import_attr(py_globals.base_events, "asyncio.base_events", "BaseEventLoop");
    try {
        py_globals.base_create_future = import_attr(base_loop, "BaseEventLoop", "create_future");
    } catch (...) {
        Py_DECREF(base_loop);
        throw;
    }
    Py_DECREF(base_loop);

    py_globals.set_result_name = intern("set_result");
    py_globals.set_exception_name = intern("set_exception");
    py_globals.create_future_name = intern("create_future");
    py_globals.call_soon_threadsafe_name = intern("call_soon_threadsafe");
}

bool interpreter_objects_ready() {
    return py_globals.call_soon_threadsafe_name != nullptr;
}

}  // namespace vorrel
