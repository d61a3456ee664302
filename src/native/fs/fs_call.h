// One filesystem call as a request carries it, and the same call made directly with system
// calls, for worker threads: where the ring cannot take a request, a native worker answers it
// exactly as the ring would, without the interpreter lock.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "fs/fs_kinds.h"

namespace vorrel {

struct FsCall {
    FsKind kind = FsKind::Stat;
    std::string path;   // encoded as os encodes it, without NUL
    std::string path2;  // Rename, Link, Symlink
    int dir_fd = AT_FDCWD;
    int dir_fd2 = AT_FDCWD;
    int flags = 0;      // statx, unlinkat, linkat, openat flags
    uint32_t mode = 0;  // mkdirat, openat mode
    int64_t length = 0; // Truncate; its descriptor is dir_fd
};

/// call() made again for as long as a signal interrupts it (-1 with EINTR).
template <typename Call>
long retrying(Call call) {
    long result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

/// Makes the call on the calling thread. `buffer` holds `size` bytes: the struct statx (Stat),
/// the room for the file (ReadFile), the data (WriteFile). Returns 0 with the byte count in
/// `count` (the struct's size, the bytes read or written; Open: the descriptor), or the errno;
/// EOVERFLOW as the ring reports it: the file did not fit the buffer, or was written short.
int perform_fs_call(const FsCall& call, uint8_t* buffer, uint64_t size, uint64_t& count) noexcept;

}  // namespace vorrel
