// AsyncFile construction with backend selection, and forwarding of its methods.
#include "module/async_file.h"

#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "backend/thread_backend.h"
#include "core/io_uring_probe.h"
#include "backend/uring_backend.h"

namespace nb = nanobind;

namespace vorrel {
namespace {

IOBackendBase* make_backend(const std::string& path, const std::string& mode) {
    // Unlike the OS, refuse a path with an embedded NUL rather than open a shorter name.
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("embedded null byte");
    // Opening is the same on both backends (the ring is attached at the first operation), so a
    // failure is reported as it is rather than tried again on the other backend.
    if (probe_io_uring())
        return new IOUringBackend(path, mode);
    return new ThreadIOBackend(path, mode);
}

IOBackendBase* make_backend(const AdoptedDescriptor& descriptor) {
    if (probe_io_uring())
        return new IOUringBackend(descriptor);
    return new ThreadIOBackend(descriptor);
}

void require_non_negative(int64_t value, const char* what) {
    if (value < 0)
        throw nb::value_error((std::string("negative ") + what).c_str());
}

}  // namespace

PyAsyncFile* PyAsyncFile::adopt(int fd, bool append_mode, bool owns_fd, bool system_errors) {
    require_non_negative(fd, "file descriptor");
    IOBackendBase* backend = make_backend(AdoptedDescriptor{fd, append_mode, owns_fd});
    if (system_errors)
        backend->use_system_errors();
    return new PyAsyncFile(backend);
}

PyAsyncFile::PyAsyncFile(const std::string& path, const std::string& mode) : backend_(make_backend(path, mode)) {}

PyAsyncFile::~PyAsyncFile() {
    backend_->close_impl();
    // In a forked child the backend's mutexes and condition variables may still record threads
    // of the parent; destroying them could wait forever, so the (closed) backend is left as is.
    if (!backend_->inherited())
        backend_->release();
}

nb::object PyAsyncFile::read(int64_t size) { return backend_->read(size); }

nb::object PyAsyncFile::write(nb::handle data) { return write_buffer(data, INT64_MIN, false); }

nb::object PyAsyncFile::read_at(int64_t size, int64_t offset) {
    require_non_negative(size, "size");
    require_non_negative(offset, "offset");
    return backend_->read_at(size, offset);
}

nb::object PyAsyncFile::write_at(nb::handle data, int64_t offset) {
    require_non_negative(offset, "offset");
    return write_buffer(data, offset, false);
}

nb::object PyAsyncFile::write_held(nb::handle data, int64_t offset) {
    return write_buffer(data, offset < 0 ? INT64_MIN : offset, true);
}

nb::object PyAsyncFile::read_at_after(nb::bytes prefix, int64_t size, int64_t offset) {
    require_non_negative(size, "size");
    require_non_negative(offset, "offset");
    return backend_->read_at_after(prefix.c_str(), prefix.size(), size, offset);
}

nb::object PyAsyncFile::read_at_into(nb::handle buffer, int64_t offset) {
    require_non_negative(offset, "offset");
    auto filled = std::make_unique<Py_buffer>();
    // Writable and contiguous: the kernel fills it in place.
    if (PyObject_GetBuffer(buffer.ptr(), filled.get(), PyBUF_WRITABLE) != 0)
        throw nb::python_error();
    HeldView view(filled.release());
    return backend_->read_at_into(view, offset);
}

nb::object PyAsyncFile::read_some(int64_t size) { return backend_->read_some(size); }

nb::object PyAsyncFile::sync(bool data_only) { return backend_->sync(data_only); }
nb::object PyAsyncFile::writes_done() { return backend_->writes_done(); }

// INT64_MIN: at the file position (write); otherwise write_at that offset. With `hold` the
// op keeps the view until it is destroyed (unless the call ends before an op is made: the view
// is then released here); otherwise the backend copies the bytes before returning, and the
// view is released at once.
nb::object PyAsyncFile::write_buffer(nb::handle data, int64_t offset, bool hold) {
    if (hold) {
        auto filled = std::make_unique<Py_buffer>();
        if (PyObject_GetBuffer(data.ptr(), filled.get(), PyBUF_SIMPLE) != 0)
            throw nb::python_error();
        HeldView view(filled.release());
        if (offset == INT64_MIN)
            return backend_->write(*view, &view);
        return backend_->write_at(*view, offset, &view);
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
        throw nb::python_error();
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    if (offset == INT64_MIN)
        return backend_->write(view);
    return backend_->write_at(view, offset);
}

nb::object PyAsyncFile::seek(int64_t offset, int32_t whence) { return backend_->seek(offset, whence); }
nb::object PyAsyncFile::flush() { return backend_->flush(); }
nb::object PyAsyncFile::close() { return backend_->close(); }
void PyAsyncFile::close_impl() { backend_->close_impl(); }

}  // namespace vorrel
