// The errno-to-class map, the three message formats, and the exceptions of failed operations.
#include "bridge/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge/pending_op.h"
#include "bridge/py_globals.h"
#include "bridge/thread_end.h"

namespace nb = nanobind;

namespace vorrel {
namespace {

// Length of the longest prefix of `text` (at most `limit` bytes) that ends on a UTF-8 boundary.
size_t utf8_prefix(const char* text, size_t length, size_t limit) {
    if (length <= limit)
        return length;
    size_t cut = limit;
    // Step back over continuation bytes so a multi-byte character is dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// Settles a future the caller made just now and hands back: whatever goes wrong is reported
// through sys.unraisablehook, since the caller returns the future, not an error.
void settle_fresh(nb::handle future, PyObject* method, nb::handle value) {
    if (auto interrupt = settle_future(future, method, value, false)) {
        interrupt->restore();
        PyErr_WriteUnraisable(future.ptr());
    }
}

}  // namespace

PyObject* exception_class_for_errno(int err) {
    switch (err) {
        case EPERM:
        case EACCES:
        case EROFS:
            return py_globals.permission_error;
        case ENOENT:
        case ENOTDIR:
            return py_globals.file_not_found_error;
        case EEXIST:
            return py_globals.file_exists_error;
        case EINVAL:
            return py_globals.value_error;
        default:
            return py_globals.os_error;
    }
}

std::string format_os_error_message(int err, const char* message, const char* path) {
    constexpr size_t max_length = 1023;
    const char* text = path ? nullptr : std::strerror(err);
    auto format = [&](char* out, size_t size) {
        if (path)
            return std::snprintf(out, size, "[Errno %d] %s: '%s'", err, message, path);
        if (text && *text)
            return std::snprintf(out, size, "[Errno %d] %s: %s", err, message, text);
        return std::snprintf(out, size, "[Errno %d] %s", err, message);
    };
    int n = format(nullptr, 0);  // the length the message needs
    if (n < 0)
        return std::string();
    std::string full(size_t(n) + 1, '\0');
    format(full.data(), full.size());
    full.resize(size_t(n));
    full.resize(utf8_prefix(full.data(), full.size(), max_length));
    return full;
}

[[noreturn]] void raise_os_error(int err, const char* message, const char* path) {
    std::string text = format_os_error_message(err, message, path);
    PyObject* cls = exception_class_for_errno(err);
    // "replace" keeps a path that is not valid UTF-8 from turning into a decoding error.
    nb::object py_text = nb::steal(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
    if (!py_text.is_valid())
        throw nb::python_error();
    nb::object exc = nb::steal(PyObject_CallFunction(cls, "iO", err, py_text.ptr()));
    if (!exc.is_valid())
        throw nb::python_error();
    PyErr_SetObject(cls, exc.ptr());
    throw nb::python_error();
}

nb::object make_exception(PyObject* cls, int err, const char* message) {
    if (err != 0)
        return nb::steal(PyObject_CallFunction(cls, "is", err, message));
    return nb::steal(PyObject_CallFunction(cls, "s", message));
}

nb::object make_system_error(int err, nb::handle filename, nb::handle filename2) {
    // The message as PyErr_SetFromErrno makes it: strerror's text, decoded as the locale's.
    nb::object text = nb::steal(PyUnicode_DecodeLocale(std::strerror(err), "surrogateescape"));
    if (!text.is_valid())
        return nb::object();
    PyObject* cls = py_globals.os_error;
    if (filename.is_valid() && !filename.is_none() && filename2.is_valid() && !filename2.is_none())
        return nb::steal(PyObject_CallFunction(cls, "iOOOO", err, text.ptr(), filename.ptr(), Py_None, filename2.ptr()));
    if (filename.is_valid() && !filename.is_none())
        return nb::steal(PyObject_CallFunction(cls, "iOO", err, text.ptr(), filename.ptr()));
    return nb::steal(PyObject_CallFunction(cls, "iO", err, text.ptr()));
}

nb::object make_exception(const OpOwner& owner, PyObject* cls, int err, const char* message) {
    if (err != 0 && owner.system_errors())
        return make_system_error(err);
    return make_exception(cls, err, message);
}

void future_set_result(nb::handle future, nb::handle value) {
    settle_fresh(future, py_globals.set_result_name, value);
}

void future_set_result_bytes(nb::handle future, const void* data, size_t length) {
    nb::object value = nb::steal(PyBytes_FromStringAndSize(static_cast<const char*>(data), Py_ssize_t(length)));
    settle_fresh(future, py_globals.set_result_name, value);
}

void future_set_exception(nb::handle future, PyObject* cls, int err, const char* message) {
    settle_fresh(future, py_globals.set_exception_name, make_exception(cls, err, message));
}

void future_set_exception(nb::handle future, const OpOwner& owner, PyObject* cls, int err, const char* message) {
    settle_fresh(future, py_globals.set_exception_name, make_exception(owner, cls, err, message));
}

namespace {

// A new future of `loop` (or the running loop), or empty as make_failed_future describes.
nb::object fresh_future(nb::handle loop) {
    nb::object target;
    if (loop.is_valid()) {
        target = nb::borrow(loop);
    } else {
        target = nb::steal(running_loop());
        if (!target.is_valid()) {
            PyErr_Clear();
            return nb::object();
        }
    }
    return nb::steal(PyObject_CallMethodNoArgs(target.ptr(), py_globals.create_future_name));
}

}  // namespace

nb::object make_failed_future(nb::handle loop, PyObject* cls, const char* message, int err) {
    nb::object future = fresh_future(loop);
    if (future.is_valid())
        future_set_exception(future, cls, err, message);
    return future;
}

nb::object make_failed_future(nb::handle loop, const OpOwner& owner, PyObject* cls, const char* message, int err) {
    nb::object future = fresh_future(loop);
    if (future.is_valid())
        future_set_exception(future, owner, cls, err, message);
    return future;
}

}  // namespace vorrel
