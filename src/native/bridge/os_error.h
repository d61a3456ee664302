// OS errors as interpreter exceptions, and settling a future at once on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "bridge/op_owner.h"

namespace vorrel {

/// The exception class for an errno (borrowed from py_globals); OSError for unlisted values.
PyObject* exception_class_for_errno(int err);

/// "[Errno %d] %s: '%s'", "[Errno %d] %s: %s" or "[Errno %d] %s", cut to at most 1023 bytes
/// without splitting a UTF-8 character.
std::string format_os_error_message(int err, const char* message, const char* path);

/// Raises class(errno, formatted message) as a nanobind::python_error. Never returns.
[[noreturn]] void raise_os_error(int err, const char* message, const char* path);

/// Builds class(errno, message), or class(message) when errno is 0. Null with an error pending on failure.
nanobind::object make_exception(PyObject* cls, int err, const char* message);

/// What the interpreter raises for a failed system call, as PyErr_SetFromErrnoWithFilenameObjects
/// builds it: OSError(errno, strerror(errno)[, filename[, None, filename2]]), which becomes the
/// subclass the errno picks. Invalid (null) file names are left out. Null with an error pending
/// on failure.
nanobind::object make_system_error(int err, nanobind::handle filename = nanobind::handle(),
                                   nanobind::handle filename2 = nanobind::handle());

/// The exception for a failure of one of `owner`'s operations: make_system_error(err) when the
/// owner uses system errors and there is an errno, make_exception(cls, err, message) otherwise.
nanobind::object make_exception(const OpOwner& owner, PyObject* cls, int err, const char* message);

/// Settle a future made just now, which the caller hands back whatever happens: every failure,
/// of making the value or of the call, goes to sys.unraisablehook, never to the caller.
void future_set_result(nanobind::handle future, nanobind::handle value);
void future_set_result_bytes(nanobind::handle future, const void* data, size_t length);
void future_set_exception(nanobind::handle future, PyObject* cls, int err, const char* message);
/// The same for a failure of one of `owner`'s operations (see make_exception above).
void future_set_exception(nanobind::handle future, const OpOwner& owner, PyObject* cls, int err,
                          const char* message);

/// A new future of `loop` (or of the running loop when `loop` is null), already failed.
/// Empty with no error pending when no loop runs; empty with an error pending when
/// create_future failed.
nanobind::object make_failed_future(nanobind::handle loop, PyObject* cls, const char* message, int err);
nanobind::object make_failed_future(nanobind::handle loop, const OpOwner& owner, PyObject* cls, const char* message,
                                    int err);

}  // namespace vorrel
