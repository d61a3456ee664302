// The _vorrel extension module: its execution step and the bindings.
#include <exception>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bridge/loop_context.h"
#include "bridge/py_globals.h"
#include "bridge/thread_end.h"
#include "fs/batch.h"
#include "fs/cached_stat.h"
#include "fs/dir_entries.h"
#include "fs/fs_kinds.h"
#include "fs/fs_request.h"
#include "module/async_file.h"
#include "module/backend_info.h"
#include "module/cleanup.h"
#include "core/config.h"
#include "module/configure.h"
#include "module/wait_overrides.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Docstring of configure; its keys are listed in the fixed order in which configure() visits them,
// and the stated limits and defaults are not checked against GlobalConfig here.
constexpr const char* configure_doc =
    "Configure vorrel with a dictionary of options.\n"
    "\n"
    "Options:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    io_worker_limit (int): IO worker threads of the process, 8-65536 (default 256)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    enable_debug_log (bool): Enable debug logging (default False)\n"
    "\n"
    "Example:\n"
    "    >>> vorrel.configure({\n"
    "    ...     \"io_worker_count\": 8,\n"
    "    ...     \"buffer_size\": 131072,\n"
    "    ...     \"close_timeout_ms\": 2000,\n"
    "    ... })\n";

// Docstring of get_backend_info; the four keys it lists are the ones backend_info.cpp fills in
// both of its branches.
constexpr const char* backend_info_doc =
    "Get current backend information.\n"
    "\n"
    "Returns:\n"
    "    Dictionary with keys:\n"
    "        - platform: str (\"windows\", \"linux\", \"macos\", \"posix\")\n"
    "        - backend: str (\"iocp\", \"io_uring\", \"thread_pool\")\n"
    "        - is_truly_async: bool\n"
    "        - description: str\n"
    "\n"
    "Example:\n"
    "    >>> info = vorrel.get_backend_info()\n"
    "    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}\n";

}  // namespace

// Runs once per import. The order matters: interpreter objects are cached before anything that
// could complete an operation, and the exit hook is registered before any binding exists that
// could start I/O.
NB_MODULE(_vorrel, m) {
    m.attr("__doc__") = "Cross-platform async file I/O module";
    // Files still open when the interpreter exits are normal in Python programs: no report.
    nb::set_leak_warnings(false);

    // Without these objects no operation could complete: the import fails (ImportError).
    try {
        // Rewrapping keeps the underlying message while naming the package in it, so the import
        // error says which module could not start.
        vorrel::cache_interpreter_objects();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("vorrel cannot start: ") + e.what());
    }
    vorrel::apply_wait_overrides();

    // A thread the interpreter ends at exit whose unwinding reached a binding frame, which
    // catches everything and cannot let it through: the thread parks there (see thread_end.h).
    // Only a foreign exception, such as that unwinding, has no exception_ptr.
    nb::register_exception_translator([](const std::exception_ptr& caught, void*) {
        // A non-null exception is rethrown unchanged, so nanobind's remaining translators still
        // map it to the Python exception they normally would.
        if (!caught && vorrel::interpreter_finalizing())
            vorrel::park_for_good();
        std::rethrow_exception(caught);
    });

    // Completion threads must stay away from an interpreter that is finalising.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&vorrel::at_interpreter_exit));

    // native_cleanup is idempotent, so calling cleanup from Python before the atexit hook runs it
    // again through at_interpreter_exit does no harm.
    m.def("cleanup", &vorrel::native_cleanup, "Perform native cleanup (safe to call from Python atexit)");
    // .none() lets the finder argument be None, which nanobind would otherwise refuse before the
    // lambda runs; the raw pointer is passed on as given.
    m.def("_set_other_loop", [](nb::handle finder) { vorrel::set_other_loop(finder.ptr()); }, "finder"_a.none(),
          nb::sig("def _set_other_loop(finder: typing.Callable[[], typing.Any] | None) -> None"),
          "The callable answering the loop to use where no asyncio loop runs (or None), or None for no such loop");
    // Bound straight to the static member, so it needs no loop argument and acts on every closed
    // loop the engine still holds.
    m.def("_retire_closed_loops", &vorrel::LoopContext::retire_closed_loops,
          "Let the engine's hold on closed loops go now: their rings stopped, their contexts released");

    // The constructor's mode defaults to "rb", and backend choice happens inside it through
    // make_backend. The nb::sig strings fix the stub signatures, including the futures each method
    // returns. Names with a leading underscore form the surface used by the Python layer. _adopt
    // uses take_ownership because adopt returns a pointer made with new, so Python owns it and
    // runs the destructor, which closes the backend, when the object is collected.
    nb::class_<vorrel::PyAsyncFile>(m, "AsyncFile")
        .def(nb::init<const std::string&, const std::string&>(), "path"_a, "mode"_a = "rb")
        .def("read", &vorrel::PyAsyncFile::read, "size"_a = -1,
             nb::sig("def read(self, size: int = -1) -> asyncio.Future[bytes]"))
        .def("write", &vorrel::PyAsyncFile::write, nb::arg().none(),
             nb::sig("def write(self, data: typing_extensions.Buffer, /) -> asyncio.Future[int]"))
        .def("seek", &vorrel::PyAsyncFile::seek, "offset"_a, "whence"_a = 0,
             nb::sig("def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]"))
        .def("flush", &vorrel::PyAsyncFile::flush, nb::sig("def flush(self) -> asyncio.Future[None]"))
        .def("close", &vorrel::PyAsyncFile::close, nb::sig("def close(self) -> asyncio.Future[None]"))
        .def("_close_impl", &vorrel::PyAsyncFile::close_impl)
        .def("read_at", &vorrel::PyAsyncFile::read_at, "size"_a, "offset"_a,
             nb::sig("def read_at(self, size: int, offset: int) -> asyncio.Future[bytes]"),
             "Read up to size bytes at offset without moving the position (one submission).")
        .def("write_at", &vorrel::PyAsyncFile::write_at, "data"_a, "offset"_a,
             nb::sig("def write_at(self, data: typing_extensions.Buffer, offset: int) -> asyncio.Future[int]"),
             "Write data at offset without moving the position (one submission).")
        .def_static("_adopt", &vorrel::PyAsyncFile::adopt, "fd"_a, "append_mode"_a, "owns_fd"_a,
                    "system_errors"_a = false, nb::rv_policy::take_ownership)
        .def("_read_some", &vorrel::PyAsyncFile::read_some, "size"_a,
             nb::sig("def _read_some(self, size: int) -> asyncio.Future[bytes]"))
        .def("_sync", &vorrel::PyAsyncFile::sync, "data_only"_a,
             nb::sig("def _sync(self, data_only: bool) -> asyncio.Future[None]"))
        .def("_writes_done", &vorrel::PyAsyncFile::writes_done,
             nb::sig("def _writes_done(self) -> asyncio.Future[None]"))
        .def("_write_held", &vorrel::PyAsyncFile::write_held, "data"_a, "offset"_a,
             nb::sig("def _write_held(self, data: typing_extensions.Buffer, offset: int) -> asyncio.Future[int]"))
        .def("_read_at_after", &vorrel::PyAsyncFile::read_at_after, "prefix"_a, "size"_a, "offset"_a,
             nb::sig("def _read_at_after(self, prefix: bytes, size: int, offset: int) -> asyncio.Future[bytes]"))
        .def("_read_at_into", &vorrel::PyAsyncFile::read_at_into, "buffer"_a, "offset"_a,
             nb::sig("def _read_at_into(self, buffer: typing_extensions.Buffer, offset: int) -> asyncio.Future[int]"));

    // nanobind converts both arguments to uint64_t before the call, so a negative number is
    // refused at conversion, ahead of the function's own zero and size checks.
    m.def("set_handle_pool_limits", &vorrel::set_handle_pool_limits, "max_per_key"_a, "max_total"_a,
          "Set handle pool max_per_key and max_total");
    m.def("get_handle_pool_limits", &vorrel::get_handle_pool_limits,
          nb::sig("def get_handle_pool_limits() -> tuple[int, int]"),
          "Get current handle pool limits as (max_per_key, max_total)");
    m.def("set_worker_count", &vorrel::set_worker_count, "count"_a, "Set global IO worker count (cross-platform)");
    // The annotation advertises int | bool, but the accepted values are decided by convert_integer
    // and convert_bool: a float or a non-bool for a boolean key is refused.
    m.def("configure", &vorrel::configure, "options"_a,
          nb::sig("def configure(options: dict[str, int | bool]) -> None"), configure_doc);
    m.def("get_config", &vorrel::get_config, nb::sig("def get_config() -> dict[str, int | bool]"),
          "Get current configuration as a dictionary");
    m.def("reset_config", &vorrel::reset_config, "Reset configuration to defaults");
    m.def("get_backend_info", &vorrel::get_backend_info,
          nb::sig("def get_backend_info() -> dict[str, str | bool]"), backend_info_doc);

    // Filesystem requests, for the vorrel.os layer (which validates the arguments).
    m.def("_ring_operations", &vorrel::ring_supported_operations,
          "Names of the ring operations this kernel and process support");
    // path, path2 and data accept None through .none(); future_class defaults to None, meaning the
    // loop's own futures, and through_ring defaults to True, so a caller that says nothing lets
    // the ring be tried first.
    m.def(
        "_fs_request",
        &vorrel::submit_fs_request,
        "kind"_a, "path"_a.none(), "path2"_a.none(), "dir_fd"_a, "dir_fd2"_a, "flags"_a, "mode"_a, "data"_a.none(),
        "future_class"_a.none() = nb::none(), "through_ring"_a = true,
        nb::sig("def _fs_request(kind: int, path: object, path2: object | None, dir_fd: int, dir_fd2: int, "
                "flags: int, mode: int, data: object | None, future_class: type[asyncio.Future[typing.Any]] | None = None, "
                "through_ring: bool = True) -> asyncio.Future[typing.Any] | None"),
        "Submit a filesystem request to the running loop's ring or a native worker: its future, or None "
        "to run the os function on a thread");
    // Unlike _fs_request, through_ring has no default here. The return has three shapes, a
    // stat_result, a future or None, so a caller must check which one it received before awaiting.
    m.def(
        "_stat_request",
        &vorrel::submit_stat_request,
        "path"_a.none(), "dir_fd"_a, "flags"_a, "through_ring"_a,
        nb::sig("def _stat_request(path: object, dir_fd: int, flags: int, through_ring: bool) -> "
                "asyncio.Future[os.stat_result] | os.stat_result | None"),
        "A stat request (statx flags: 0 or AT_SYMLINK_NOFOLLOW): its os.stat_result (or error) at once where "
        "the kernel's caches answer, else as _fs_request");
    // data is the bytes a ReadDir request produced, and as_bytes picks whether names come back as
    // bytes or str, as the signature's Any entries allow.
    m.def("_walk_entries", &vorrel::walk_entries, "data"_a, "as_bytes"_a,
          nb::sig("def _walk_entries(data: bytes, as_bytes: bool) -> tuple[list[typing.Any], list[typing.Any], "
                  "list[tuple[typing.Any, int, int, int]]]"),
          "A directory's raw records (a ReadDir request's bytes) as (dirs, nondirs, pending), for a walk");
    // One instance is created per batch and passed to each _batch call; stopped is read-only, so
    // the only way to set it is stop().
    nb::class_<vorrel::BatchStop>(m, "_BatchStop", "The stop shared by the parts of one batch")
        .def(nb::init<>())
        .def("stop", &vorrel::BatchStop::stop, "Starts no more of the batch's files")
        .def_prop_ro("stopped", &vorrel::BatchStop::stopped);
    // here defaults to True, letting work that never waits be done on the calling thread. The
    // three return shapes mean a caller must handle outcomes, a future, or None.
    m.def("_batch", &vorrel::submit_batch, "kind"_a, "paths"_a, "data"_a.none(), "follow_symlinks"_a, "stop"_a,
          "here"_a = true,
          nb::sig("def _batch(kind: int, paths: typing.Sequence[object], data: typing.Sequence[object] | None, "
                  "follow_symlinks: bool, stop: _BatchStop, here: bool = True) -> tuple[list[typing.Any], list[int]] | asyncio.Future[tuple[list[typing.Any], list[int]]] | None"),
          "Queue one part of a batch (0: reads, 1: writes, 2: stats) for a native worker, after making on "
          "this thread what never waits (unless here is False): its future, the outcomes when nothing is left, "
          "or None to make the calls on a thread");
    // Returning the previous setting lets a caller switch it for a while and restore it
    // afterwards.
    m.def("_set_stats_from_cache", &vorrel::set_stats_from_cache, "on"_a,
          "Whether stats the kernel's caches answer are answered on the calling thread; the previous setting");
    m.def(
        "_descriptor_served",
        [](int fd) -> nb::object {
            // Three-way verdict: any negative value becomes None, exactly 1 becomes True, and
            // every other non-negative value becomes False; so 0 gives False, and so would 2.
            int verdict = vorrel::descriptor_served(fd);
            if (verdict < 0)
                return nb::none();
            return nb::bool_(verdict == 1);
        },
        "fd"_a, nb::sig("def _descriptor_served(fd: int) -> bool | None"),
        "Whether stats of names on the descriptor's filesystem may be answered from the kernel's caches "
        "(None: this kernel cannot tell)");
    // Takes the f_type magic number from statfs, not a descriptor; _descriptor_served is the
    // variant that starts from an open descriptor.
    m.def("_attributes_never_wait", &vorrel::attributes_never_wait, "magic"_a,
          "Whether a filesystem of this type (statfs's f_type) is one whose stats may be answered from cache");
}
