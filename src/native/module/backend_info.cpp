// get_backend_info(), answered from the process's io_uring probe.
#include "module/backend_info.h"

#include "core/io_uring_probe.h"

namespace nb = nanobind;

namespace vorrel {

// Both branches fill the same four keys, so a caller can read any key whichever way the probe
// answers; "platform" is fixed to "linux" here, and only the other three depend on
// probe_io_uring().
nb::dict get_backend_info() {
    nb::dict info;
    info["platform"] = "linux";
    if (probe_io_uring()) {
        info["backend"] = "io_uring";
        info["is_truly_async"] = true;
        info["description"] = "io_uring - native async I/O (Linux 5.1+)";
    } else {
        info["backend"] = "thread_pool";
        info["is_truly_async"] = false;
        info["description"] = "Thread pool - fallback mode (io_uring not available)";
    }
    return info;
}

}  // namespace vorrel
