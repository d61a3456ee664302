// Stats from the kernel's caches on the calling thread. The name is opened as a path only
// (O_PATH) with RESOLVE_CACHED, which fails with EAGAIN wherever the lookup would leave the
// dentry cache; the descriptor's mount says which filesystem holds it (learnt without asking that
// filesystem anything: a network or FUSE filesystem may wait on its server even for statfs),
// and only on an allowed one is the inode's statx read there.
#include "fs/cached_stat.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vorrel {
namespace {

// Older headers lack these: the values are the kernel's.
constexpr int at_handle_fid = 0x200;           // name_to_handle_at: an identity only (Linux 6.5)
constexpr int at_handle_mnt_id_unique = 0x01;  // name_to_handle_at: the 64-bit mount id (Linux 6.12)
constexpr long nr_statmount = 457;             // statmount (Linux 6.8), the same on every architecture
constexpr uint64_t statmount_sb_basic = 0x1;
constexpr unsigned statx_mnt_id_unique = 0x4000;  // statx: stx_mnt_id is the 64-bit mount id (Linux 6.8)

struct MountIdRequest {  // struct mnt_id_req, first version
    uint32_t size;
    uint32_t spare;
    uint64_t mnt_id;
    uint64_t param;
};

struct MountInfoHead {  // the start of struct statmount
    uint32_t size;
    uint32_t mnt_opts;
    uint64_t mask;
    uint32_t sb_dev_major;
    uint32_t sb_dev_minor;
    uint64_t sb_magic;
};

std::atomic<bool> enabled{true};
// Cleared for good when the kernel lacks one of the calls (ENOSYS, or flags it refuses).
std::atomic<bool> kernel_can{true};

// Verdicts by unique mount id (never reused while the system runs), as (id << 1) | served; 0 is
// an empty slot. A few probes per id; a full table overwrites, which only costs a statmount.
constexpr unsigned verdict_slots = 64;
constexpr unsigned verdict_probes = 4;
std::atomic<uint64_t> verdicts[verdict_slots];

unsigned slot_of(uint64_t id) { return unsigned((id * 0x9E3779B97F4A7C15ull) >> 58); }

int cached_verdict(uint64_t id) {
    for (unsigned i = 0; i < verdict_probes; ++i) {
        uint64_t entry = verdicts[(slot_of(id) + i) % verdict_slots].load(std::memory_order_relaxed);
        if (entry >> 1 == id)
            return int(entry & 1);
        if (entry == 0)
            break;
    }
    return -1;
}

void remember_verdict(uint64_t id, bool served) {
    uint64_t entry = id << 1 | uint64_t(served);
    unsigned first = slot_of(id);
    for (unsigned i = 0; i < verdict_probes; ++i) {
        std::atomic<uint64_t>& slot = verdicts[(first + i) % verdict_slots];
        uint64_t expected = 0;
        if (slot.compare_exchange_strong(expected, entry, std::memory_order_relaxed) || expected == entry)
            return;
    }
    verdicts[first].store(entry, std::memory_order_relaxed);
}

// Calls a seccomp filter refuses (Docker's older profiles: EPERM) are never tried again.
void note_refusal(int err) {
    if (err == ENOSYS || err == EPERM)
        kernel_can.store(false, std::memory_order_relaxed);
}

// The filesystem type of a mount, from the mount table: nothing asks the filesystem itself.
// 0 when it cannot be told (a mount outside this process's namespace or root, say).
uint64_t mount_magic(uint64_t id) {
    MountIdRequest request{sizeof(MountIdRequest), 0, id, statmount_sb_basic};
    alignas(8) unsigned char buffer[1024] = {};  // struct statmount, with no strings asked for
    if (syscall(nr_statmount, &request, buffer, sizeof buffer, 0) < 0) {
        if (errno == ENOSYS)
            kernel_can.store(false, std::memory_order_relaxed);
        return 0;
    }
    auto* head = reinterpret_cast<const MountInfoHead*>(buffer);
    return head->mask & statmount_sb_basic ? head->sb_magic : 0;
}

}  // namespace

bool attributes_never_wait(uint64_t magic) noexcept {
    // Overlay is not here: its files' attributes come from the layer below, which may be anything.
    switch (magic) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

int descriptor_served(int fd) noexcept {
    // With no room for the handle the call still reports the mount (EOVERFLOW); an identity-only
    // handle is one every filesystem can give.
    alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle)] = {};
    auto* handle = reinterpret_cast<struct file_handle*>(storage);
    uint64_t id = 0;
    long done =
        syscall(SYS_name_to_handle_at, fd, "", handle, &id, AT_EMPTY_PATH | at_handle_fid | at_handle_mnt_id_unique);
    if (done < 0 && errno != EOVERFLOW) {
        note_refusal(errno);
        if (errno == EINVAL)  // flags from before Linux 6.12
            kernel_can.store(false, std::memory_order_relaxed);
        return -1;
    }
    return mount_served(id);
}

int mount_served(uint64_t id) noexcept {
    if (id == 0 || id >> 62)
        return -1;
    int verdict = cached_verdict(id);
    if (verdict >= 0)
        return verdict;
    // A mount whose type cannot be told is never served; its id is never reused, so that stands.
    bool served = attributes_never_wait(mount_magic(id));
    if (kernel_can.load(std::memory_order_relaxed))
        remember_verdict(id, served);
    return served;
}

bool set_stats_from_cache(bool on) noexcept { return enabled.exchange(on); }

bool lookups_from_cache() noexcept {
    return enabled.load(std::memory_order_relaxed) && kernel_can.load(std::memory_order_relaxed);
}

// A failed lookup is answered here only where its last step was made on a filesystem whose
// lookups never wait: the name's directory resolves from the caches onto a served mount. The
// cached answer of a network filesystem may be stale where stat would ask its server. A failure
// before the last step leaves that directory unresolved, and the caller asks the slow way.
bool directory_served(int dir_fd, const char* path) noexcept {
    if (!enabled.load(std::memory_order_relaxed) || !kernel_can.load(std::memory_order_relaxed))
        return false;
    char directory[4096];
    const char* slash = std::strrchr(path, '/');
    size_t length = slash ? std::max<size_t>(size_t(slash - path), 1) : 1;
    if (length >= sizeof directory)
        return false;
    if (slash)
        std::memcpy(directory, path, length);
    else
        directory[0] = '.';
    directory[length] = '\0';
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    int fd = int(syscall(SYS_openat2, dir_fd, directory, &how, sizeof how));
    if (fd < 0)
        return false;
    bool served = descriptor_served(fd) == 1;
    ::close(fd);
    return served;
}

CachedStat stat_from_cache(int dir_fd, const char* path, bool follow, struct statx& result, int& err) noexcept {
    if (!enabled.load(std::memory_order_relaxed) || !kernel_can.load(std::memory_order_relaxed))
        return CachedStat::Declined;
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    how.resolve = RESOLVE_CACHED;
    int fd = int(syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
            case ELOOP:
            case EACCES:
            case ENAMETOOLONG:
                // The lookup's own verdict, reached by the walk stat makes: stat reports the same.
                err = errno;
                return directory_served(dir_fd, path) ? CachedStat::Failed : CachedStat::Declined;
            case ENOSYS:
            case EPERM:   // refused by a seccomp filter: openat2 itself never gives it
            case EINVAL:  // RESOLVE_CACHED unknown (before Linux 5.12)
            case E2BIG:
                kernel_can.store(false, std::memory_order_relaxed);
                return CachedStat::Declined;
            default:  // EAGAIN (not cached), out of descriptors, ...
                return CachedStat::Declined;
        }
    }
    CachedStat outcome = CachedStat::Declined;
    // The statx that tells the mount (Linux 6.8) is the answer too: without syncing, it asks
    // nothing of a network filesystem, and a served one has nothing to sync.
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS | statx_mnt_id_unique, &result) == 0 &&
        (result.stx_mask & statx_mnt_id_unique)) {
        if (mount_served(result.stx_mnt_id) == 1)
            outcome = CachedStat::Answered;
    } else if (descriptor_served(fd) == 1 &&
               statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &result) == 0) {
        outcome = CachedStat::Answered;
    }
    ::close(fd);
    return outcome;
}

}  // namespace vorrel
