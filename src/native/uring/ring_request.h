// A request the ring carries for someone else: it fills its own submission entries and is told
// of each completion. The ring knows nothing else of it.
#pragma once

#include <liburing.h>

#include <cstdint>

#include "uring/ring_transfer.h"

namespace vorrel {

/// Aligned so that the ring can put the entry's index in the low bits of its user data.
class alignas(16) RingRequest {
public:
    /// At most this many entries, submitted together (linked when the request says so).
    static constexpr unsigned kMaxEntries = 8;

    explicit RingRequest(unsigned entries = 1) noexcept : entries(entries) {}
    virtual ~RingRequest() = default;

    /// How many submission entries the request needs (1..kMaxEntries).
    const unsigned entries;

    /// Fills entry `index` (0-based). The ring sets the user data afterwards.
    virtual void prepare(io_uring_sqe* sqe, unsigned index) noexcept = 0;

    /// The completion of entry `index`, once for each entry, on whichever thread reaps the ring
    /// (with or without the interpreter lock). After the last one the request is the
    /// callee's own: it may delete itself. Its outcome goes into `own` when that is given (the
    /// submitter reaps its own request), else on to whoever waits for it. A request the ring
    /// refuses to take is never called back and stays its submitter's. May run interpreter code
    /// (the last one hands the outcome on), so it is not noexcept.
    virtual void completed(unsigned index, int32_t result, HandedBack* own) = 0;
};

}  // namespace vorrel
