"""vorrel: truly asynchronous file I/O for asyncio on Linux.

Files are served by io_uring where the kernel allows it (one ring and one completion
thread per event loop), and by per-file worker threads elsewhere.
"""

import atexit as _atexit

from _vorrel import (
    AsyncFile,
    cleanup,
    configure,
    get_backend_info,
    get_config,
    get_handle_pool_limits,
    reset_config,
    set_handle_pool_limits,
    set_worker_count,
)

__all__ = [
    "AsyncFile",
    "cleanup",
    "configure",
    "get_backend_info",
    "get_config",
    "get_handle_pool_limits",
    "reset_config",
    "set_handle_pool_limits",
    "set_worker_count",
]

# Release the rings and the loops they hold while the interpreter can still release objects.
_atexit.register(cleanup)
