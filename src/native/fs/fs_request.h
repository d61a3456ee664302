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
    int dir_fd;    // Truncate: the descriptor to truncate
    int dir_fd2;
    int flags;     // statx, unlinkat, linkat, openat flags
    uint32_t mode; // mkdirat, openat mode
    // WriteFile: the bytes-like contents; ReadFile: the buffer size (int); Truncate: the length
    // (int, may be negative: the kernel refuses it as ftruncate does).
    nanobind::object data;
    nanobind::object future_class;  // None: the loop's own futures; else made as future_class(loop=loop)
    bool through_ring;  // false: a native worker makes the call
};

/// Submits the request to the running loop's ring when `through_ring` (the caller has chosen,
/// from ring_supported_operations(), the kinds the ring takes) and the loop has a ring with room
/// for it, else queues it for a native worker thread, and returns its future. None when the
/// request is not for either (a path that os must judge itself: a descriptor, a wrong type, an
/// embedded NUL; no loop; no worker): the caller then runs the os function on a thread of its
/// own. The future's result: the os.stat_result (Stat), the file's bytes (ReadFile), the count
/// written (WriteFile), the new descriptor (Open; closed here instead when the future is
/// cancelled before it arrives), None otherwise. Its error is the one os raises for the same
/// call: the OSError subclass of the errno, with strerror's text and the paths as os.fspath gives
/// them (none for Truncate); EOVERFLOW means "the file did not fit the chain: read or write it
/// another way". Interpreter lock held.
nanobind::object submit_fs_request(const FsArguments& arguments);

}  // namespace vorrel
