// Filesystem requests through the running loop's ring, completed through its dispatcher.
#pragma once

#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>

#include "fs/fs_kinds.h"

namespace vorrel {

/// The path as the kernel takes it, encoded as os encodes it, and as os names it in its errors
/// (os.fspath's result); false when os must judge the path itself. An encoding error is raised,
/// as os raises it.
bool encode_path(nanobind::handle path, std::string& encoded, nanobind::object& fspath);

/// The path os.fspath gave as the kernel takes it, where that needs no copy: a bytes object, or an
/// ASCII str while the filesystem encoding is UTF-8 (ASCII encodes to itself). Null otherwise, or
/// when it holds a NUL. Valid while `fspath` lives.
const char* plain_path(nanobind::handle fspath);

/// Submits the request of `kind` (an FsKind) to the running loop's ring when `through_ring` (the
/// caller has chosen, from ring_supported_operations(), the kinds the ring takes) and the loop has
/// a ring with room for it, else queues it for a native worker thread, and returns its future. None when the
/// request is not for either (a path that os must judge itself: a descriptor, a wrong type, an
/// embedded NUL; no loop; no worker): the caller then runs the os function on a thread of its
/// own. The future's result: the os.stat_result (Stat), the file's bytes (ReadFile), the count
/// written (WriteFile), the new descriptor (Open; closed here instead when the future is
/// cancelled before it arrives), None otherwise. Its error is the one os raises for the same
/// call: the OSError subclass of the errno, with strerror's text and the paths as os.fspath gives
/// them (none for Truncate); EOVERFLOW means "the file did not fit the chain: read or write it
/// another way". Interpreter lock held.
///
/// The arguments, as the Python layer passes them: paths as os takes them (str, bytes or
/// os.PathLike; `path2` may be None), AT_FDCWD for a missing dir_fd (Truncate: `dir_fd` is the
/// descriptor to truncate); the statx, unlinkat, linkat or openat flags; the mkdirat or openat
/// mode; `data`: the contents (WriteFile, bytes-like), the buffer size (ReadFile) or the length
/// (Truncate, may be negative: the kernel refuses it as ftruncate does); `future_class`: None for
/// the loop's own futures, else made as future_class(loop=loop). Throws ValueError for an
/// unknown kind.
nanobind::object submit_fs_request(int32_t kind, nanobind::handle path, nanobind::handle path2, int dir_fd,
                                   int dir_fd2, int flags, uint32_t mode, nanobind::handle data,
                                   nanobind::handle future_class, bool through_ring);

/// A Stat request (`flags`: 0 or AT_SYMLINK_NOFOLLOW), answered at once where the kernel's caches
/// resolve the name on a filesystem whose attribute reads never wait (see cached_stat.h): the
/// os.stat_result is returned instead of a future, or the error os.stat raises is raised.
/// Otherwise as submit_fs_request. Interpreter lock held.
nanobind::object submit_stat_request(nanobind::handle path, int dir_fd, int flags, bool through_ring);

}  // namespace vorrel
