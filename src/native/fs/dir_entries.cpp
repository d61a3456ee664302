// Directory records into the names a walk lists, without a Python object per record beyond
// its name.
#include "fs/dir_entries.h"

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nb = nanobind;

namespace vorrel {
namespace {

// The layout getdents64 writes (glibc does not declare it).
struct RawDirent {
    uint64_t ino;
    int64_t off;
    uint16_t reclen;
    uint8_t type;
    char name[1];
};

constexpr size_t name_offset = offsetof(RawDirent, name);

}  // namespace

nb::tuple walk_entries(nb::bytes data, bool as_bytes) {
    const char* records = data.c_str();
    const size_t size = data.size();
    nb::list dirs, nondirs, pending;
    for (size_t at = 0; at + name_offset <= size;) {
        uint16_t reclen;
        uint8_t type;
        std::memcpy(&reclen, records + at + offsetof(RawDirent, reclen), sizeof reclen);
        std::memcpy(&type, records + at + offsetof(RawDirent, type), sizeof type);
        if (reclen <= name_offset || at + reclen > size)
            break;  // not a record: the kernel never writes one
        const char* name = records + at + name_offset;
        const size_t length = strnlen(name, reclen - name_offset);
        at += reclen;
        if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')))
            continue;
        nb::object item = nb::steal(as_bytes ? PyBytes_FromStringAndSize(name, Py_ssize_t(length))
                                             : PyUnicode_DecodeFSDefaultAndSize(name, Py_ssize_t(length)));
        if (!item.is_valid())
            throw nb::python_error();
        if (type == DT_DIR)
            dirs.append(item);
        else if (type == DT_LNK || type == DT_UNKNOWN)
            pending.append(nb::make_tuple(item, int(type), nb::len(dirs), nb::len(nondirs)));
        else
            nondirs.append(item);
    }
    return nb::make_tuple(dirs, nondirs, pending);
}

}  // namespace vorrel
