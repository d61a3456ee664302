// Stats answered on the calling thread from what the kernel holds in memory: a name whose whole
// lookup is in the dentry cache, on a filesystem whose attribute reads never wait, costs an open,
// a statx and a close, where the ring would hand the statx to one of the kernel's workers.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vorrel {

enum class CachedStat {
    Answered,  // the struct statx holds what stat would return
    Failed,    // the lookup failed with the errno stat would report
    Declined,  // not in the caches, another kind of filesystem, or a kernel without the calls
};

/// Stats `path` (relative to `dir_fd`; the final symbolic link followed when `follow`) without
/// waiting for storage or a server. Never blocks: whatever would wait is Declined.
CachedStat stat_from_cache(int dir_fd, const char* path, bool follow, struct statx& result, int& err) noexcept;

/// Whether stat_from_cache tries at all (on by default; off, every stat goes the ring's or a
/// worker's way). Returns the previous setting.
bool set_stats_from_cache(bool on) noexcept;

/// Whether reading the attributes of a cached inode of this type of filesystem (its superblock's
/// magic number, statfs's f_type) never waits: local filesystems whose inodes carry them.
bool attributes_never_wait(uint64_t magic) noexcept;

/// The verdict stat_from_cache reaches for the filesystem of an open descriptor: 1 served, 0 not,
/// -1 when this kernel cannot tell without waiting (the stat is then declined).
int descriptor_served(int fd) noexcept;

/// The same verdict for a mount by its unique id (statx's STATX_MNT_ID_UNIQUE).
int mount_served(uint64_t id) noexcept;

/// Whether a lookup of `path` that failed from the caches is the failure stat would report: the
/// name's directory resolves from them onto a served filesystem. Never blocks.
bool directory_served(int dir_fd, const char* path) noexcept;

/// Whether names are looked up in the caches on the calling thread at all (set_stats_from_cache,
/// and a kernel with the calls).
bool lookups_from_cache() noexcept;

}  // namespace vorrel
