// Filesystem requests through the running loop's ring, completed through its dispatcher.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

#include "fs/fs_kinds.h"

namespace vorrel {

/// The arguments of one request, as the Python layer passes them: paths already encoded,
/// AT_FDCWD for a missing dir_fd.
struct FsArguments {
    FsKind kind;
    nanobind::bytes path;
    nanobind::object path2;  // bytes, or None
    int dir_fd;    // Truncate: the descriptor to truncate
    int dir_fd2;
    int flags;     // statx, unlinkat, linkat, openat flags
    uint32_t mode; // mkdirat, openat mode
    // WriteFile: the bytes-like contents; ReadFile: the buffer size (int); Truncate: the length
    // (int, may be negative: the kernel refuses it as ftruncate does).
    nanobind::object data;
};

/// Submits the request to the running loop's ring and returns its future, or None when the
/// ring does not take it now (the kind is not supported, no ring, no room): the caller then
/// runs the call on a worker thread. The future's result: the raw struct statx as bytes (Stat),
/// the file's bytes (ReadFile), the count written (WriteFile), the new descriptor (Open; closed
/// here instead when the future is cancelled before it arrives), None otherwise; its error is
/// OSError(errno) with EOVERFLOW meaning "the file did not fit the chain: read or write it
/// another way". Interpreter lock held.
nanobind::object submit_fs_request(const FsArguments& arguments);

}  // namespace vorrel
