// Batches. The loop's thread first makes what never waits: names the kernel's caches resolve,
// data they hold (reads), attributes of filesystems that never wait (stats). Whatever is left,
// one worker task makes for many files with plain system calls, without the interpreter lock,
// and the loop turns all their outcomes into one list: per file a few system calls and one
// object, rather than a future, a task and a trip through the loop.
#include "fs/batch.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/worker_threads.h"
#include "bridge/loop_context.h"
#include "bridge/os_error.h"
#include "bridge/pending_op.h"
#include "bridge/py_globals.h"
#include "fs/cached_stat.h"
#include "fs/fs_call.h"
#include "fs/fs_request.h"

namespace nb = nanobind;

namespace vorrel {
namespace {

// A regular file larger than this is handed back as a descriptor: the caller's thread reads it
// into its bytes object directly, rather than twice as large a copy being made here first.
constexpr off_t read_here_limit = 4 << 20;

// Without a size (/proc), the first read gets this much room.
constexpr size_t unknown_size_room = 64 << 10;

enum class Outcome : uint8_t { NotMade, Done, Failed, Handed };

struct Entry {
    std::string path;      // encoded, where os.fspath's result is not the encoding itself
    const char* plain = nullptr;  // os.fspath's result as the kernel takes it (the payload holds it)
    const char* name() const { return plain ? plain : path.c_str(); }
    bool runnable = false;  // encoded, with its data: else os judges it
    Outcome outcome = Outcome::NotMade;
    bool names_file = true;  // an error of the open names the file; one of a read or write does not
    int err = 0;
    int fd = -1;  // Handed; or opened on the loop's thread, for the worker to go on reading
    uint64_t count = 0;
    // Read: `count` bytes so far, in room for `size` at `buffer`: the bytes object made for them
    // on the loop's thread (`in_bytes`), or a worker's own buffer.
    char* buffer = nullptr;
    size_t size = 0;
    bool in_bytes = false;
    nb::object bytes;
    std::unique_ptr<char[]> data;
    off_t expected = 0;  // the size the file had when opened
    struct statx st;
};

// Opens with O_NONBLOCK, so that a FIFO's open never waits for its other end; where only the
// open itself would wait (EAGAIN: a lease being broken), it is made again without it.
long open_without_waiting(const char* path, int flags) {
    long fd = retrying([&] { return ::openat(AT_FDCWD, path, flags | O_NONBLOCK, 0666); });
    if (fd < 0 && errno == EAGAIN)
        fd = retrying([&] { return ::openat(AT_FDCWD, path, flags, 0666); });
    return fd;
}

void fail(Entry& entry, int err, bool names_file) {
    entry.outcome = Outcome::Failed;
    entry.err = err;
    entry.names_file = names_file;
}

// A close that fails after the data is complete is reported as open().__exit__ reports it.
void close_after(Entry& entry, int fd) {
    if (::close(fd) < 0 && errno != EINTR && entry.outcome == Outcome::Done)
        fail(entry, errno, false);
}

void hand_back(Entry& entry, int fd) {
    // The caller's thread reads or writes it with blocking calls, as open() would have opened it.
    int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        int err = errno;
        ::close(fd);
        return fail(entry, err, false);
    }
    entry.outcome = Outcome::Handed;
    entry.fd = fd;
}

// More room for a read: the bytes object grows on the loop's thread; a worker, which may not
// touch it, goes on in a buffer of its own.
void grow(Entry& entry, bool here) {
    size_t room = entry.size * 2;
    if (here && entry.in_bytes) {
        PyObject* bytes = entry.bytes.release().ptr();
        if (_PyBytes_Resize(&bytes, Py_ssize_t(room)) != 0) {
            PyErr_Clear();  // freed by the failed resize
            entry.in_bytes = false;
            entry.buffer = nullptr;
            throw std::bad_alloc();
        }
        entry.bytes = nb::steal(bytes);
        entry.buffer = PyBytes_AS_STRING(bytes);
    } else {
        std::unique_ptr<char[]> larger(new char[room]);
        std::memcpy(larger.get(), entry.buffer, entry.count);
        entry.data = std::move(larger);
        entry.buffer = entry.data.get();
        entry.in_bytes = false;
    }
    entry.size = room;
}

// Reads what is left of a regular file opened for `entry`, from where its reads got to, and
// closes it, as readall() does: until a read returns nothing, or one ends exactly at the size
// the file had (a regular file's read stops short only at its end; a size of 0 may mean nothing,
// as in /proc). `here`: on the loop's thread, only what the page cache holds; false (the file
// left open, its data so far kept) when more would wait.
bool read_rest(Entry& entry, int fd, bool here) {
    try {
        for (;;) {
            if (entry.count == entry.size)
                grow(entry, here);
            char* into = entry.buffer + entry.count;
            size_t room = entry.size - entry.count;
            long n;
            if (here) {
                struct iovec vector = {into, room};
                n = ::preadv2(fd, &vector, 1, -1, RWF_NOWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINTR))
                    return false;
            } else {
                n = retrying([&] { return ::read(fd, into, room); });
            }
            if (n < 0) {
                fail(entry, errno, false);
                break;
            }
            entry.count += uint64_t(n);
            if (n == 0 || (entry.expected > 0 && entry.count == uint64_t(entry.expected) && size_t(n) < room)) {
                entry.outcome = Outcome::Done;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        fail(entry, ENOMEM, false);
    }
    entry.fd = -1;
    close_after(entry, fd);
    return true;
}

// The file just opened, for a read: a directory fails as open() fails; a file that is not
// regular, or a large one, is handed back; a regular one gets room for its size and a byte more,
// in the bytes object that becomes the outcome when `here` (the loop's thread). False when it is
// settled.
bool measure(Entry& entry, int fd, bool here) {
    struct stat st;
    if (::fstat(fd, &st) < 0) {
        int err = errno;
        ::close(fd);
        fail(entry, err, false);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail(entry, EISDIR, true);  // as open() refuses a directory
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > read_here_limit) {
        hand_back(entry, fd);
        return false;
    }
    entry.expected = st.st_size;
    entry.size = st.st_size > 0 ? size_t(st.st_size) + 1 : unknown_size_room;
    entry.count = 0;
    if (here) {
        entry.bytes = nb::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(entry.size)));
        if (!entry.bytes.is_valid())
            PyErr_Clear();
        else
            entry.buffer = PyBytes_AS_STRING(entry.bytes.ptr());
        entry.in_bytes = entry.bytes.is_valid();
    } else {
        entry.data.reset(new (std::nothrow) char[entry.size]);
        entry.buffer = entry.data.get();
    }
    if (!entry.buffer) {
        ::close(fd);
        fail(entry, ENOMEM, false);
        return false;
    }
    entry.fd = fd;
    return true;
}

bool lookup_failure(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == ENAMETOOLONG;
}

// On the loop's thread: opened only where the caches resolve the name (a failed lookup is
// answered only as stat_from_cache answers it), and read only as far as the page cache holds.
// A FIFO's open never waits for its writer, and a device's is as open()'s, so the open is made
// here whatever the file. False when a worker is to go on.
bool read_here(Entry& entry) {
    struct open_how how = {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_CACHED;
    int fd = int(syscall(SYS_openat2, AT_FDCWD, entry.name(), &how, sizeof how));
    if (fd < 0) {
        int err = errno;
        if (lookup_failure(err) && directory_served(AT_FDCWD, entry.name())) {
            fail(entry, err, true);
            return true;
        }
        return false;
    }
    if (!measure(entry, fd, true))
        return true;
    return read_rest(entry, fd, true);
}

// The directory a part's names were last found in, opened once (O_PATH, from the caches only)
// so that each name's lookup walks only its last step: the same walk, as the kernel makes it in
// steps. -1 where the directory itself is not cached (its names then take the whole walk).
class DirectoryCache {
public:
    DirectoryCache() = default;
    DirectoryCache(const DirectoryCache&) = delete;
    DirectoryCache& operator=(const DirectoryCache&) = delete;
    ~DirectoryCache() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    /// The descriptor of the directory `path` names, and the last step's name in `base`; false
    /// when the whole path is to be walked.
    bool find(const char* path, const char*& base, int& dir_fd) {
        const char* slash = std::strrchr(path, '/');
        if (!slash)
            return false;  // one step already
        base = slash + 1;
        if (!*base || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0)
            return false;
        size_t length = slash == path ? 1 : size_t(slash - path);
        if (!open_ || name_.compare(0, std::string::npos, path, length) != 0) {
            if (fd_ >= 0)
                ::close(fd_);
            name_.assign(path, length);
            struct open_how how = {};
            how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
            how.resolve = RESOLVE_CACHED;
            fd_ = int(syscall(SYS_openat2, AT_FDCWD, name_.c_str(), &how, sizeof how));
            open_ = true;
        }
        dir_fd = fd_;
        return fd_ >= 0;
    }

private:
    std::string name_;
    bool open_ = false;
    int fd_ = -1;
};

void stat_here(Entry& entry, bool follow_symlinks, DirectoryCache& directories) {
    const char* path = entry.name();
    int dir_fd = AT_FDCWD;
    const char* base;
    if (directories.find(path, base, dir_fd))
        path = base;
    else
        dir_fd = AT_FDCWD;
    int err = 0;
    switch (stat_from_cache(dir_fd, path, follow_symlinks, entry.st, err)) {
        case CachedStat::Answered:
            entry.outcome = Outcome::Done;
            break;
        case CachedStat::Failed:
            fail(entry, err, true);
            break;
        case CachedStat::Declined:
            break;
    }
}

// As open(path, "rb").read(), on a worker, or after the loop's thread found what was left not
// cached. The open never waits: a FIFO's would wait for a writer, and its bytes are taken by
// whoever reads them, so it is handed back unread, as is every file that is not regular (its
// reads may wait too). O_NONBLOCK has no effect on a regular file's reads.
void read_one(Entry& entry) {
    if (entry.fd >= 0) {
        read_rest(entry, entry.fd, false);
        return;
    }
    int fd = int(open_without_waiting(entry.name(), O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return fail(entry, errno, true);
    if (measure(entry, fd, false))
        read_rest(entry, fd, false);
}

// As open(path, "wb").write(data), all of it. The open never waits: a FIFO without a reader
// refuses it (ENXIO) and is left to the caller, which waits for one; a file that is not regular
// is handed back, its writes may wait.
void write_one(Entry& entry, const Py_buffer& view) {
    int fd = int(open_without_waiting(entry.name(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC));
    if (fd < 0) {
        if (errno != ENXIO)
            fail(entry, errno, true);
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) < 0) {
        int err = errno;
        ::close(fd);
        return fail(entry, err, false);
    }
    if (!S_ISREG(st.st_mode))
        return hand_back(entry, fd);
    const char* data = static_cast<const char*>(view.buf);
    uint64_t size = uint64_t(view.len), done = 0;
    while (done < size) {  // a short write: the rest is written after it
        long n = retrying([&] { return ::write(fd, data + done, size - done); });
        if (n < 0) {
            fail(entry, errno, false);
            break;
        }
        done += uint64_t(n);
    }
    if (done == size)
        entry.outcome = Outcome::Done;
    entry.count = done;
    close_after(entry, fd);
}

void stat_one(Entry& entry, bool follow_symlinks) {
    int flags = follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, entry.name(), flags, STATX_BASIC_STATS, &entry.st) < 0)
        return fail(entry, errno, true);
    entry.outcome = Outcome::Done;
}

// The bytes read for `entry`: its bytes object cut to their count, or a new one.
nb::object read_outcome(Entry& entry) {
    if (!entry.in_bytes)
        return nb::steal(PyBytes_FromStringAndSize(entry.buffer, Py_ssize_t(entry.count)));
    entry.in_bytes = false;
    PyObject* bytes = entry.bytes.release().ptr();
    if (entry.count != entry.size && _PyBytes_Resize(&bytes, Py_ssize_t(entry.count)) != 0)
        return nb::object();  // freed by the failed resize, with the error set
    return nb::steal(bytes);
}

class BatchPayload final : public OpPayload {
public:
    BatchPayload(BatchKind kind, bool follow_symlinks, const BatchStop& stop)
        : kind_(kind), follow_(follow_symlinks), stop_(stop.flag()) {}

    ~BatchPayload() override {
        for (Entry& entry : entries_) {
            if (entry.fd >= 0)  // handed back to nobody, or left unread by a stopped batch
                ::close(entry.fd);
        }
    }

    // Interpreter lock held.
    void add(nb::handle path, nb::handle data) {
        Entry& entry = entries_.emplace_back();
        nb::object& name = names_.emplace_back();
        HeldView& view = views_.emplace_back();
        try {
            name = nb::steal(PyOS_FSPath(path.ptr()));
            if (!name.is_valid())
                throw nb::python_error();
            entry.plain = plain_path(name);
            nb::object encoded_from;
            entry.runnable = entry.plain || encode_path(name, entry.path, encoded_from);
        } catch (nb::python_error&) {
            entry.runnable = false;  // the caller's own call raises it
        }
        if (entry.runnable && kind_ == BatchKind::Write) {
            view.reset(new Py_buffer{});
            if (PyObject_GetBuffer(data.ptr(), view.get(), PyBUF_SIMPLE) != 0) {
                PyErr_Clear();
                delete view.release();  // never filled: nothing to release
                entry.runnable = false;
            }
        }
    }

    /// On the loop's thread: what never waits. Whether every file is settled.
    bool run_here() noexcept {
        // Where stats are not answered from the caches (set_stats_from_cache), nothing is.
        const bool here = kind_ != BatchKind::Write && lookups_from_cache();
        bool settled = true;
        DirectoryCache directories;
        for (Entry& entry : entries_) {
            if (!entry.runnable)
                continue;
            if (!here) {
                settled = false;
                continue;
            }
            if (kind_ == BatchKind::Read)
                read_here(entry);
            else if (kind_ == BatchKind::Stat)
                stat_here(entry, follow_, directories);
            settled = settled && entry.outcome != Outcome::NotMade;
        }
        return settled;
    }

    // On a worker, without the interpreter lock: the rest.
    void run() noexcept {
        for (size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            if (stop_->load(std::memory_order_relaxed))
                break;
            if (!entry.runnable || entry.outcome != Outcome::NotMade)
                continue;
            switch (kind_) {
                case BatchKind::Read: read_one(entry); break;
                case BatchKind::Write: write_one(entry, *views_[i]); break;
                case BatchKind::Stat: stat_one(entry, follow_); break;
            }
        }
    }

    nb::object result() override {
        nb::object list = nb::steal(PyList_New(Py_ssize_t(entries_.size())));
        nb::object left = nb::steal(PyList_New(0));
        if (!list.is_valid() || !left.is_valid())
            return nb::object();
        for (size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            nb::object item;
            switch (entry.outcome) {
                case Outcome::NotMade:
                    if (entry.fd >= 0) {  // stopped while it was read
                        ::close(entry.fd);
                        entry.fd = -1;
                    }
                    item = nb::none();
                    break;
                case Outcome::Failed:
                    item = make_system_error(entry.err, entry.names_file ? nb::handle(names_[i]) : nb::handle());
                    break;
                case Outcome::Handed:
                    item = nb::steal(Py_BuildValue("(i)", entry.fd));
                    break;
                case Outcome::Done:
                    if (kind_ == BatchKind::Read)
                        item = read_outcome(entry);
                    else if (kind_ == BatchKind::Write)
                        item = nb::steal(PyLong_FromUnsignedLongLong(entry.count));
                    else
                        item = stat_result_from_statx(entry.st);
                    break;
            }
            if (!item.is_valid())
                return nb::object();  // the error is set; the descriptors are still closed here
            if (entry.outcome == Outcome::NotMade || entry.outcome == Outcome::Handed) {
                nb::object index = nb::steal(PyLong_FromSize_t(i));
                if (!index.is_valid() || PyList_Append(left.ptr(), index.ptr()) != 0)
                    return nb::object();
            }
            PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), item.release().ptr());
        }
        nb::object pair = nb::steal(PyTuple_Pack(2, list.ptr(), left.ptr()));
        if (!pair.is_valid())
            return pair;
        for (Entry& entry : entries_)
            entry.fd = -1;  // the caller's now
        return pair;
    }

    size_t size() const { return entries_.size(); }

private:
    BatchKind kind_;
    bool follow_;
    std::shared_ptr<const std::atomic<bool>> stop_;
    std::vector<Entry> entries_;
    std::vector<nb::object> names_;  // os.fspath's results, which the errors name
    std::vector<HeldView> views_;    // Write: the data, held where it was exported
};

}  // namespace

nb::object submit_batch(int32_t kind, nb::handle paths, nb::handle data, bool follow_symlinks, const BatchStop& stop,
                        bool here) {
    if (kind < 0 || kind > int32_t(BatchKind::Stat))
        throw nb::value_error("unknown batch kind");
    HeldContext held = LoopContext::of_running_loop();
    if (!held)
        return nb::none();  // the caller's threads make the calls
    LoopContext& context = *held;

    auto payload = std::make_unique<BatchPayload>(BatchKind(kind), follow_symlinks, stop);
    nb::object path_items = nb::steal(PySequence_Fast(paths.ptr(), "paths must be a sequence"));
    if (!path_items.is_valid())
        throw nb::python_error();
    Py_ssize_t count = PySequence_Fast_GET_SIZE(path_items.ptr());
    nb::object data_items;
    if (BatchKind(kind) == BatchKind::Write) {
        data_items = nb::steal(PySequence_Fast(data.ptr(), "data must be a sequence"));
        if (!data_items.is_valid())
            throw nb::python_error();
        if (PySequence_Fast_GET_SIZE(data_items.ptr()) != count)
            throw nb::value_error("as many data as paths are needed");
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle item_data = data_items.is_valid() ? nb::handle(PySequence_Fast_GET_ITEM(data_items.ptr(), i))
                                                     : nb::handle();
        payload->add(PySequence_Fast_GET_ITEM(path_items.ptr(), i), item_data);
    }

    if (here && payload->run_here()) {
        nb::object outcome = payload->result();
        if (!outcome.is_valid())
            throw nb::python_error();
        return outcome;
    }

    nb::object future = context.make_future();
    if (!future.is_valid())
        throw nb::python_error();
    PendingOp* op = create_op(nullptr, context, 0, 0, future, RequestKind::Sync, ResultKind::Payload);
    held.release();  // the op's reference now
    BatchPayload* work = payload.get();
    op->payload = std::move(payload);
    try {
        worker_threads::run_shared([op, work] {
            work->run();
            complete_op(op, 0);
        });
    } catch (const std::exception&) {
        discard_op(op);  // no worker: the caller makes the calls
        return nb::none();
    }
    return future;
}

}  // namespace vorrel
