// Filesystem calls made directly, with the outcomes the ring's requests have.
#include "fs/fs_call.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorrel {
namespace {

int error_of(long result) { return result < 0 ? errno : 0; }

// Open, one read, a one-byte read to prove the end of file was reached, close: the ring's chain.
int read_file(const FsCall& call, uint8_t* buffer, uint64_t size, uint64_t& count) {
    int fd = int(retrying([&] { return ::openat(call.dir_fd, call.path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (fd < 0)
        return errno;
    long got = retrying([&] { return ::read(fd, buffer, size); });
    int err = error_of(got);
    uint8_t probe;
    if (!err) {
        long more = retrying([&] { return ::read(fd, &probe, 1); });
        err = error_of(more);
        if (!err && more > 0)
            err = EOVERFLOW;  // more than the buffer holds
    }
    if (::close(fd) < 0 && !err && errno != EINTR)
        err = errno;
    count = got > 0 ? uint64_t(got) : 0;
    return err;
}

// Open (created or truncated), one write, close: the ring's chain.
int write_file(const FsCall& call, const uint8_t* data, uint64_t size, uint64_t& count) {
    int fd = int(retrying(
        [&] { return ::openat(call.dir_fd, call.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
    if (fd < 0)
        return errno;
    long written = retrying([&] { return ::write(fd, data, size); });
    int err = error_of(written);
    if (!err && uint64_t(written) < size)
        err = EOVERFLOW;  // a short write: the caller writes the file again another way
    if (::close(fd) < 0 && !err && errno != EINTR)
        err = errno;
    count = written > 0 ? uint64_t(written) : 0;
    return err;
}

// As the ring opens: first without waiting, so that a worker shared by every file is never held
// by a FIFO waiting for its other end. A FIFO opened for reading then has no writer yet (the
// caller waits for one on its loop); one opened for writing without a reader fails with ENXIO,
// which the caller answers by opening on a thread of its own. Where only the open itself would
// wait (a lease being broken), it is made again as asked. O_NONBLOCK is cleared unless asked.
long open_without_waiting(const FsCall& call) {
    auto open_with = [&](int flags) {
        return retrying([&] { return ::openat(call.dir_fd, call.path.c_str(), flags, mode_t(call.mode)); });
    };
    if (call.flags & (O_NONBLOCK | O_PATH))
        return open_with(call.flags);  // nothing to wait for, or asked not to
    long fd = open_with(call.flags | O_NONBLOCK);
    if (fd < 0)
        return errno == EAGAIN ? open_with(call.flags) : fd;
    int status = ::fcntl(int(fd), F_GETFL);
    if (status == -1 || ::fcntl(int(fd), F_SETFL, status & ~O_NONBLOCK) == -1) {
        int err = errno;
        ::close(int(fd));
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

int perform_fs_call(const FsCall& call, uint8_t* buffer, uint64_t size, uint64_t& count) noexcept {
    const char* first = call.path.c_str();
    const char* second = call.path2.c_str();
    count = 0;
    switch (call.kind) {
        case FsKind::Stat: {
            int err = error_of(::statx(call.dir_fd, first, call.flags, STATX_BASIC_STATS,
                                       reinterpret_cast<struct statx*>(buffer)));
            count = err ? 0 : sizeof(struct statx);
            return err;
        }
        case FsKind::Rename: return error_of(::renameat(call.dir_fd, first, call.dir_fd2, second));
        case FsKind::Unlink: return error_of(::unlinkat(call.dir_fd, first, call.flags));
        case FsKind::Mkdir: return error_of(::mkdirat(call.dir_fd, first, mode_t(call.mode)));
        case FsKind::Link: return error_of(::linkat(call.dir_fd, first, call.dir_fd2, second, call.flags));
        case FsKind::Symlink: return error_of(::symlinkat(first, call.dir_fd2, second));
        case FsKind::ReadFile: return read_file(call, buffer, size, count);
        case FsKind::WriteFile: return write_file(call, buffer, size, count);
        case FsKind::Open: {
            long fd = open_without_waiting(call);
            count = fd >= 0 ? uint64_t(fd) : 0;
            return error_of(fd);
        }
        case FsKind::Truncate: return error_of(retrying([&] { return ::ftruncate(call.dir_fd, off_t(call.length)); }));
        case FsKind::ReadDir: return EINVAL;  // read by the request itself, into the op's growable buffer
    }
    return EINVAL;
}

}  // namespace vorrel
