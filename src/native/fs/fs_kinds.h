// The kinds of filesystem request, and which of them this process sends through io_uring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorrel {

/// What one filesystem request asks of the kernel. ReadFile and WriteFile are each one linked
/// chain: open, read (or write), close.
enum class FsKind : int32_t {
    Stat = 0,      // statx
    Rename = 1,    // renameat
    Unlink = 2,    // unlinkat
    Mkdir = 3,     // mkdirat
    Link = 4,      // linkat
    Symlink = 5,   // symlinkat
    ReadFile = 6,  // openat, read, close
    WriteFile = 7, // openat, write, close
    Open = 8,      // openat into the process's table of descriptors
    Truncate = 9,  // ftruncate of a descriptor
    ReadDir = 10,  // open, getdents64, close: a directory's entries, on a worker (the ring has no getdents)
};

/// IORING_OP_FTRUNCATE (Linux 6.9), by number: older liburing headers do not name it.
inline constexpr int opcode_ftruncate = 55;

/// Names of the ring operations the kernel and this process support: a ring can be set up and
/// the kernel lists the opcode ("statx", "renameat", "unlinkat", "mkdirat", "linkat",
/// "symlinkat", "openat", "ftruncate", "read", "write", "close"; the last three only where the
/// ring also takes a table of registered files). Asked of the kernel once.
const std::vector<std::string>& ring_supported_operations();

}  // namespace vorrel
