// Batches of whole-file reads, whole-file writes and stats: what never waits is made on the
// loop's thread, the rest of each part of a batch by a native worker thread with plain system
// calls, and handed to the loop as one result.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <nanobind/nanobind.h>

namespace vorrel {

enum class BatchKind : int32_t { Read = 0, Write = 1, Stat = 2 };

/// Shared by the parts of one batch: once stopped, no file of theirs is started any more (the
/// one a worker is on ends as it would).
class BatchStop {
public:
    void stop() noexcept { flag_->store(true, std::memory_order_relaxed); }
    bool stopped() const noexcept { return flag_->load(std::memory_order_relaxed); }
    std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

/// Queues the files of `paths` (a sequence; `data`: as many bytes-like objects, for Write) for
/// one shared native worker, which makes them in turn until `stop` is stopped, and returns the
/// future of the running loop that receives the pair (outcomes, left): a list with an outcome per
/// file, and the list of the indices of the files left to the caller. An outcome is
///   Read: the bytes read, Write: the count written, Stat: the os.stat_result (`follow_symlinks`
///   as os.stat's);
///   or the OSError that pathlib's read_bytes or write_bytes, or os.stat, raises for the file;
/// or for a file left to the caller:
///   (fd,): a descriptor opened for the file (not a regular file, or a large one), which the
///   caller reads to its end or writes and closes (closed here when the future no longer waits);
///   None: not made here (a path os must judge, a FIFO without a reader to write to, or stopped).
/// The pair itself rather than a future when the loop's thread settled every file without waiting
/// (their names and data in the kernel's caches). With `here` false the loop's thread tries none
/// and a worker makes every file: a large batch's parts then go on beside the loop's own. None
/// instead of a future when there is no loop this module serves or no worker: the caller makes the
/// calls itself. Interpreter lock held.
nanobind::object submit_batch(int32_t kind, nanobind::handle paths, nanobind::handle data, bool follow_symlinks,
                              const BatchStop& stop, bool here);

}  // namespace vorrel
