"""vorrel: truly asynchronous file I/O for asyncio on Linux.

`vorrel.open` is the built-in open() for coroutines (`async with vorrel.open(p) as f:`);
`AsyncFile` is the engine underneath. Files are served by io_uring where the kernel allows it
(one ring and one completion thread per event loop), and by per-file worker threads elsewhere.
"""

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
from vorrel._batches import Batch, read_many, stat_many, write_many
from vorrel._binary import BinaryFile
from vorrel._open import open
from vorrel._path import Path
from vorrel._save import save
from vorrel._text import TextFile
from vorrel._whole_files import copyfile, read_bytes, read_file_into, read_text, write_bytes, write_text
from vorrel._flag import Flag
from vorrel._wrap import ThreadBinaryFile, ThreadTextFile, wrap
from vorrel.os._ring import ring_operations

# vorrel.os (and vorrel.os.path) after a plain "import vorrel", for type checkers as at run time.
from vorrel import os as os
from vorrel import shutil as shutil
from vorrel import tempfile as tempfile

# The one place the version is written: the build backend reads it from here into the
# distribution's metadata (pyproject.toml, tool.scikit-build.metadata.version).
__version__ = "0.1.0"

__all__ = [
    "AsyncFile",
    "Batch",
    "BinaryFile",
    "Flag",
    "Path",
    "TextFile",
    "ThreadBinaryFile",
    "ThreadTextFile",
    "cleanup",
    "configure",
    "copyfile",
    "get_backend_info",
    "get_config",
    "get_handle_pool_limits",
    "open",
    "read_bytes",
    "read_file_into",
    "read_many",
    "read_text",
    "reset_config",
    "save",
    "ring_operations",
    "set_handle_pool_limits",
    "set_worker_count",
    "stat_many",
    "wrap",
    "write_bytes",
    "write_many",
    "write_text",
]

# The native module's own exit hook releases the rings, after it has shut I/O threads out of the
# interpreter: a second hook here would run first (hooks run last-registered first), while
# completion threads may still hand results to loops.
