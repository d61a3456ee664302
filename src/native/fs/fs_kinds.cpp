// Asks the kernel once which filesystem operations its io_uring supports.
#include "fs/fs_kinds.h"

#include <liburing.h>

#include <algorithm>
#include <utility>

#include "core/io_uring_probe.h"

namespace vorrel {
namespace {

struct Opcode {
    const char* name;
    int opcode;
    bool needs_file_table;
};

constexpr Opcode opcodes[] = {
    {"statx", IORING_OP_STATX, false},       {"renameat", IORING_OP_RENAMEAT, false},
    {"unlinkat", IORING_OP_UNLINKAT, false}, {"mkdirat", IORING_OP_MKDIRAT, false},
    {"linkat", IORING_OP_LINKAT, false},     {"symlinkat", IORING_OP_SYMLINKAT, false},
    {"openat", IORING_OP_OPENAT, false},     {"ftruncate", opcode_ftruncate, false},
    {"read", IORING_OP_READ, true},
    {"write", IORING_OP_WRITE, true},        {"close", IORING_OP_CLOSE, true},
};

// A ring that takes a sparse table of registered files, as the open-use-close chains need.
bool file_table_works() {
    io_uring ring{};
    if (io_uring_queue_init(4, &ring, 0) < 0)
        return false;
    bool works = io_uring_register_files_sparse(&ring, 4) == 0;
    io_uring_queue_exit(&ring);
    return works;
}

std::vector<std::string> probe_operations() {
    std::vector<std::string> names;
    if (!probe_io_uring())
        return names;  // no ring at all: every request runs on worker threads
    io_uring_probe* probe = io_uring_get_probe();
    if (!probe)
        return names;
    bool file_table = file_table_works();
    for (const Opcode& op : opcodes) {
        if (io_uring_opcode_supported(probe, op.opcode) && (file_table || !op.needs_file_table))
            names.emplace_back(op.name);
    }
    io_uring_free_probe(probe);
    return names;
}

}  // namespace

const std::vector<std::string>& ring_supported_operations() {
    static const std::vector<std::string> names = probe_operations();  // once, thread-safe
    return names;
}

}  // namespace vorrel
