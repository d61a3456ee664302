"""One adapter per library, all with the same small async interface:

    handle = await adapter.open(path, write)      # write=False: read-only; True: read-write
    data   = await adapter.pread(handle, offset, size)
    count  = await adapter.pwrite(handle, offset, data)
    await adapter.close(handle)

and, for the filesystem workloads, where the library has such calls (`supports(kind)`):

    data   = await adapter.read_bytes(path)       # the whole file
    data   = await adapter.open_read(path)        # the whole file through a file object: open, read(), close
    result = await adapter.stat(path)             # an os.stat_result (or the library's equivalent)
    await adapter.save(path, data)                # write path.tmp, rename it to path, unlink path
    steps  = await adapter.walk(top)              # os.walk(top)'s steps, as a list

`handle_per_stream` tells the workloads whether concurrent positional operations on one file can
share a handle (vorrel, aiofile, to_thread) or need one handle each (aiofiles and anyio, whose
seek and read are two separate trips to a thread, so two tasks sharing a file object would move
each other's position in between). Libraries are imported only when their adapter is made, so a
child process loads nothing but the library it measures.
"""

import asyncio
import os


class Adapter:
    name = "?"
    handle_per_stream = False

    fs_kinds = ("read_bytes", "stat", "save", "open_read", "walk", "read_many", "stat_many")
    file_object_kinds = ("lines", "whole", "read_loop", "write_loop")  # need open_file and close_file

    def describe(self):
        """Details worth printing next to the numbers (version, backend)."""
        return ""

    async def open_read(self, path):
        f = await self.open_file(path, "rb")
        try:
            return await f.read()
        finally:
            await self.close_file(f)

    async def read_many(self, paths):
        """Every file read whole, all at once: one open_read per file, gathered (vorrel: one batch)."""
        return await asyncio.gather(*(self.open_read(path) for path in paths))

    async def stat_many(self, paths):
        return await asyncio.gather(*(self.stat(path) for path in paths))

    def supports(self, kind):
        if kind in self.file_object_kinds:
            return hasattr(self, "open_file")
        if kind == "stat_many":
            return hasattr(self, "stat")
        return kind not in self.fs_kinds or hasattr(self, kind)


class Vorrel(Adapter):
    """vorrel's AsyncFile. A positional read or write is one read_at() or write_at(): one
    submission and one future, which leave the file position alone, so many may be in flight on
    one file object at once."""

    name = "vorrel"

    def __init__(self, expect_backend=None, config=None):
        import vorrel
        import vorrel.os

        self.vorrel = vorrel
        self.vos = vorrel.os
        if config:
            vorrel.configure(config)
        self.backend = vorrel.get_backend_info()["backend"]
        if expect_backend and self.backend != expect_backend:
            raise RuntimeError(f"vorrel runs on {self.backend}, not {expect_backend}")

    def describe(self):
        return f"backend {self.backend}"

    async def open(self, path, write):
        return self.vorrel.AsyncFile(path, "r+b" if write else "rb")

    def pread(self, f, offset, size):
        return f.read_at(size, offset)

    def pwrite(self, f, offset, data):
        return f.write_at(data, offset)

    async def close(self, f):
        await f.close()

    async def read_bytes(self, path):
        return await self.vorrel.read_bytes(path)

    async def stat(self, path):
        return await self.vos.stat(path)

    async def read_many(self, paths):
        return await self.vorrel.read_many(paths)

    async def stat_many(self, paths):
        return await self.vorrel.stat_many(paths)

    async def save(self, path, data):
        await self.vorrel.write_bytes(path + ".tmp", data)
        await self.vos.rename(path + ".tmp", path)
        await self.vos.unlink(path)

    async def walk(self, top):
        return [step async for step in self.vos.walk(top)]

    async def open_file(self, path, mode):
        return await self.vorrel.open(path, mode)

    async def close_file(self, f):
        await f.close()


class SeekThenCall(Adapter):
    """For file objects with only seek/read/write, each a trip to a worker thread: a positional
    read or write is an awaited seek, then the call, on the task's own file object."""

    handle_per_stream = True

    async def pread(self, f, offset, size):
        await f.seek(offset)
        return await f.read(size)

    async def pwrite(self, f, offset, data):
        await f.seek(offset)
        return await f.write(data)


class Aiofiles(SeekThenCall):
    """aiofiles: every call runs the matching file method on the loop's default executor.
    Opened unbuffered, so that each read or write is one system call as for the others."""

    name = "aiofiles"

    def __init__(self):
        import aiofiles
        import aiofiles.os

        self.aiofiles = aiofiles

    def describe(self):
        from importlib.metadata import version

        return f"aiofiles {version('aiofiles')}, loop's default executor"

    async def open(self, path, write):
        return await self.aiofiles.open(path, "r+b" if write else "rb", buffering=0)

    async def close(self, f):
        await f.close()

    async def read_bytes(self, path):
        async with self.aiofiles.open(path, "rb", buffering=0) as f:
            return await f.read()

    async def stat(self, path):
        return await self.aiofiles.os.stat(path)

    async def save(self, path, data):
        async with self.aiofiles.open(path + ".tmp", "wb", buffering=0) as f:
            await f.write(data)
        await self.aiofiles.os.rename(path + ".tmp", path)
        await self.aiofiles.os.remove(path)

    async def walk(self, top):
        # aiofiles has no walk: its users recurse with aiofiles.os.scandir (which opens the
        # directory on a thread; the iteration reads it on the loop's), as os.walk does.
        steps, stack = [], [top]
        while stack:
            top = stack.pop()
            dirs, files = [], []
            with await self.aiofiles.os.scandir(top) as entries:
                for entry in entries:
                    (dirs if entry.is_dir() else files).append(entry.name)
            steps.append((top, dirs, files))
            for name in reversed(dirs):
                if not await self.aiofiles.os.path.islink(os.path.join(top, name)):
                    stack.append(os.path.join(top, name))
        return steps

    async def open_file(self, path, mode):
        return await self.aiofiles.open(path, mode)

    async def close_file(self, f):
        await f.close()


class Anyio(SeekThenCall):
    """anyio.open_file on the asyncio backend: every call runs on anyio's worker threads
    (at most 40 at once by default). Opened unbuffered, like aiofiles."""

    name = "anyio"

    def __init__(self):
        import anyio
        import anyio.to_thread

        self.anyio = anyio

    def describe(self):
        from importlib.metadata import version

        return f"anyio {version('anyio')}, asyncio backend"

    async def open(self, path, write):
        return await self.anyio.open_file(path, "r+b" if write else "rb", buffering=0)

    async def close(self, f):
        await f.aclose()

    async def read_bytes(self, path):
        return await self.anyio.Path(path).read_bytes()

    async def stat(self, path):
        return await self.anyio.Path(path).stat()

    async def save(self, path, data):
        tmp = self.anyio.Path(path + ".tmp")
        await tmp.write_bytes(data)
        await tmp.rename(path)
        await self.anyio.Path(path).unlink()

    async def walk(self, top):
        # anyio's Path.walk needs Python 3.12: the whole os.walk on one of anyio's threads instead.
        return await self.anyio.to_thread.run_sync(lambda: list(os.walk(top)))

    async def open_file(self, path, mode):
        return await self.anyio.open_file(path, mode)

    async def close_file(self, f):
        await f.aclose()


class Aiofile(Adapter):
    """aiofile's AIOFile, whose reads and writes are positional and go through caio (io_uring,
    Linux AIO or caio's own threads, whichever caio picked). Opening and closing run on the
    loop's default executor."""

    name = "aiofile"

    def __init__(self):
        import aiofile
        import caio

        self.aiofile = aiofile
        self.caio = caio

    def describe(self):
        from importlib.metadata import version

        impl = self.caio.AsyncioContext.__module__.rsplit(".", 1)[-1]
        return f"aiofile {version('aiofile')}, caio {version('caio')} ({impl})"

    async def open(self, path, write):
        f = self.aiofile.AIOFile(path, "r+b" if write else "rb")
        await f.open()
        return f

    async def pread(self, f, offset, size):
        return await f.read_bytes(size, offset)

    async def pwrite(self, f, offset, data):
        return await f.write_bytes(data, offset)

    async def close(self, f):
        await f.close()

    async def open_file(self, path, mode):
        """aiofile's file objects: async_open, with line iteration and read()."""
        return await self.aiofile.async_open(path, mode)

    async def close_file(self, f):
        await f.close()


class AiofileNoSqpoll(Aiofile):
    """aiofile's AIOFile on a caio io_uring context made with `sqpoll=False`: no kernel polling
    thread, and completions of page-cache hits are reaped right after submitting. On kernels
    where caio's default context asks for SQPOLL this is the faster configuration a user can
    pick, so it is measured beside the default one."""

    name = "aiofile-nosqpoll"

    def __init__(self):
        super().__init__()
        from caio import linux_uring_asyncio

        self.context_class = linux_uring_asyncio.AsyncioContext
        self.context = None

    def describe(self):
        from importlib.metadata import version

        return f"aiofile {version('aiofile')}, caio {version('caio')} (linux_uring, sqpoll=False)"

    async def open(self, path, write):
        f = self.aiofile.AIOFile(path, "r+b" if write else "rb", context=self._context())
        await f.open()
        return f

    def _context(self):
        if self.context is None:  # one context for the loop, as aiofile's default is
            self.context = self.context_class(loop=asyncio.get_running_loop(), sqpoll=False)
        return self.context

    async def open_file(self, path, mode):
        return await self.aiofile.async_open(path, mode, context=self._context())


class ToThread(Adapter):
    """asyncio.to_thread around os.open, os.pread, os.pwrite and os.close: the do-it-yourself
    baseline, on the loop's default executor."""

    name = "to_thread"

    async def open(self, path, write):
        return await asyncio.to_thread(os.open, path, os.O_RDWR if write else os.O_RDONLY)

    async def pread(self, fd, offset, size):
        return await asyncio.to_thread(os.pread, fd, size, offset)

    async def pwrite(self, fd, offset, data):
        return await asyncio.to_thread(os.pwrite, fd, data, offset)

    async def close(self, fd):
        await asyncio.to_thread(os.close, fd)

    async def read_bytes(self, path):
        return await asyncio.to_thread(_read_whole, path)

    async def open_read(self, path):
        return await asyncio.to_thread(_open_read, path)

    async def stat(self, path):
        return await asyncio.to_thread(os.stat, path)

    async def save(self, path, data):
        await asyncio.to_thread(_write_whole, path + ".tmp", data)
        await asyncio.to_thread(os.rename, path + ".tmp", path)
        await asyncio.to_thread(os.unlink, path)

    async def walk(self, top):
        return await asyncio.to_thread(lambda: list(os.walk(top)))  # the whole walk: one hop

    def describe(self):
        return "loop's default executor"


def _read_whole(path):
    with open(path, "rb", buffering=0) as f:
        return f.read()


def _open_read(path):
    with open(path, "rb") as f:
        return f.read()


def _write_whole(path, data):
    with open(path, "wb", buffering=0) as f:
        f.write(data)


# Library names as the command line and the report know them. "sync" is not an adapter: it is
# the plain synchronous loop in workloads.run_sync.
LIBRARIES = ["vorrel-io_uring", "vorrel-thread_pool", "aiofiles", "anyio", "aiofile", "aiofile-nosqpoll", "to_thread",
             "sync"]
PEERS = ["aiofiles", "anyio", "aiofile", "aiofile-nosqpoll", "to_thread"]


def make(library, vorrel_config=None):
    if library.startswith("vorrel-"):
        return Vorrel(expect_backend=library.split("-", 1)[1], config=vorrel_config)
    return {"aiofiles": Aiofiles, "anyio": Anyio, "aiofile": Aiofile, "aiofile-nosqpoll": AiofileNoSqpoll,
            "to_thread": ToThread}[library]()
