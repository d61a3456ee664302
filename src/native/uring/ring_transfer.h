// A read, write or sync of one file that the ring carries for its owner, and the file as the ring
// sees it. The ring knows nothing else of either.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

namespace vorrel {

/// What a request asks of the kernel: the ring submits a read, a write or an fsync for a
/// transfer, and its future receives the bytes read, the count written, or None. Open is a
/// filesystem request's (carried by a RingRequest): its future receives the descriptor, which
/// is closed when nobody takes it.
enum class RequestKind : uint8_t { Read = 0, Write = 1, Sync = 2, Open = 3 };

struct RingTransfer;

/// How the submitter's own transfer or request ended, when it completed while it was submitted
/// (a read served from the page cache): reaped by the submitter and handed back to it rather
/// than to its file, so that it can finish it without a wake-up of anyone.
struct HandedBack {
    bool done = false;
    uint64_t n = 0;  // bytes moved, or what a request's outcome counts
    int err = 0;
};

/// The file a transfer works on. Its calls may come from any thread, with or without the
/// interpreter lock.
class RingFile {
public:
    /// The descriptor to submit on; -1 once the file is closed (a waiting transfer then fails
    /// with EBADF rather than reach a descriptor number that may name another file).
    virtual int ring_fd() const noexcept = 0;
    /// The transfer ended: `n` bytes moved (err 0), or it failed with `err` having moved
    /// nothing. The transfer is its owner's again. May run interpreter code (it hands the
    /// result on), so it is not noexcept.
    virtual void transfer_done(RingTransfer* transfer, uint64_t n, int err) = 0;

protected:
    ~RingFile() = default;
};

/// The state of one transfer: a request that the kernel serves short is continued from here.
struct RingTransfer {
    static constexpr int64_t kNoPosition = -1;

    RingFile* file = nullptr;  // set by whoever submits the transfer to a ring
    RequestKind kind = RequestKind::Sync;
    uint8_t* data = nullptr;   // where a read lands or what a write sends
    uint64_t size = 0;
    int64_t offset = 0;  // kNoPosition: the stream's own place (pipes, FIFOs)
    uint64_t transferred = 0;

    // A read to end of file of a file without a usable size: `growable` holds the data and
    // doubles whenever it fills, and only a transfer of 0 bytes ends the read.
    bool to_end = false;
    std::vector<uint8_t> growable;

    // A stream read that completes with what its first transfer brought, as read(2) does.
    bool first_data = false;

    // For a Sync: fdatasync rather than fsync.
    bool data_only = false;

    uint8_t* buffer() const { return data; }

    /// For a read to end of file: more room once the buffer is full. False when memory ran out.
    bool grow() noexcept {
        try {
            growable.resize(growable.size() * 2);
        } catch (const std::bad_alloc&) {
            return false;
        }
        data = growable.data();
        size = growable.size();
        return true;
    }
};

}  // namespace vorrel
