// Classifying a descriptor once, when its file is opened.
#include "backend/file_kind.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace vorrel {
namespace {

// Filesystems whose regular files report a size unrelated to what a read returns: /proc files
// say 0 and /sys files 4096 whatever they hold.
bool size_is_not_content(int fd) noexcept {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

FileInfo describe_descriptor(int fd) noexcept {
    FileInfo info;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return info;
    info.size = st.st_size;
    if (S_ISREG(st.st_mode)) {
        if (size_is_not_content(fd))
            info.kind = FileKind::unsized;
        return info;
    }
    if (S_ISDIR(st.st_mode))
        return info;  // reads fail with EISDIR when they run, as they always have
    info.kind = (::lseek(fd, 0, SEEK_CUR) == -1 && errno == ESPIPE) ? FileKind::positionless : FileKind::unsized;
    return info;
}

}  // namespace vorrel
