// What an open descriptor is, as far as reads and writes care: how its reads are measured and
// whether it has a position at all.
#pragma once

#include <cstdint>

namespace vorrel {

enum class FileKind : uint8_t {
    sized,       // a regular file whose size is its content: reads stop at the size
    unsized,     // has a position but no useful size (devices, /proc and /sys files): reads go to EOF
    positionless // pipes, FIFOs, sockets, terminals: read(2) and write(2) at the stream's own place
};

struct FileInfo {
    FileKind kind = FileKind::sized;
    int64_t size = 0;  // st_size, meaningful for sized files only
};

/// fstat (and for regular files fstatfs, for the filesystems whose sizes are not the content)
/// and a position probe. A descriptor that cannot be measured counts as a sized file of size 0.
FileInfo describe_descriptor(int fd) noexcept;

}  // namespace vorrel
