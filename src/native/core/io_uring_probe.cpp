// The io_uring probe shared by backend selection and backend information.
#include "core/io_uring_probe.h"

#include <liburing.h>

namespace vorrel {

bool probe_io_uring() noexcept {
    io_uring ring{};
    if (io_uring_queue_init(8, &ring, 0) < 0)
        return false;
    io_uring_queue_exit(&ring);
    return true;
}

}  // namespace vorrel
