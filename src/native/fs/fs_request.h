// Filesystem requests through the running loop's ring, completed through its dispatcher.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

#include "fs/fs_kinds.h"

namespace vorrel {

/// The arguments of one request, as the Python layer passes them: paths as os takes them (str,
/// bytes or os.PathLike), AT_FDCWD for a missing dir_fd.
struct FsArguments {
    FsKind kind;
    nanobind::object path;
    nanobind::object path2;  // or None
    int dir_fd;
    int dir_fd2;
    int flags;     // statx, unlinkat, linkat flags
    uint32_t mode; // mkdirat mode
    nanobind::object data;  // WriteFile: the bytes-like contents; ReadFile: the buffer size (int)
    nanobind::object future_class;  // None: the loop's own futures; else made as future_class(loop=loop)
};

/// Submits the request to the running loop's ring and returns its future, or None when the
/// ring does not take it now (the kind is not supported, no ring, no room, a path that os must
/// judge itself: a descriptor, a wrong type, an embedded NUL): the caller then runs the call on
/// a worker thread. The future's result: the raw struct statx as bytes (Stat),
/// the file's bytes (ReadFile), the count written (WriteFile), None otherwise; its error is
/// OSError(errno) with EOVERFLOW meaning "the file did not fit the chain: read or write it
/// another way". Interpreter lock held.
nanobind::object submit_fs_request(const FsArguments& arguments);

}  // namespace vorrel
