// The one io_uring probe: backend selection, backend information and filesystem requests.
#include "core/io_uring_probe.h"

#include <liburing.h>

namespace vorrel {
namespace {

bool ring_can_be_made() noexcept {
    io_uring ring{};
    if (io_uring_queue_init(8, &ring, 0) < 0)
        return false;
    io_uring_queue_exit(&ring);
    return true;
}

}  // namespace

bool probe_io_uring() noexcept {
    static const bool usable = ring_can_be_made();
    return usable;
}

}  // namespace vorrel
