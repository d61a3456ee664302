// AsyncFile: the Python-facing file object, owning one backend chosen at construction.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

namespace vorrel {

class IOBackendBase;

class PyAsyncFile {
public:
    PyAsyncFile(const std::string& path, const std::string& mode);
    /// A file over a descriptor opened elsewhere; `owns_fd` closes it with the file. With
    /// `system_errors` its operations fail as the interpreter's calls do (see OpOwner).
    static PyAsyncFile* adopt(int fd, bool append_mode, bool owns_fd, bool system_errors);
    ~PyAsyncFile();
    PyAsyncFile(const PyAsyncFile&) = delete;
    PyAsyncFile& operator=(const PyAsyncFile&) = delete;

    nanobind::object read(int64_t size);
    nanobind::object write(nanobind::handle data);
    nanobind::object seek(int64_t offset, int32_t whence);
    nanobind::object flush();
    nanobind::object close();
    void close_impl();

    nanobind::object read_at(int64_t size, int64_t offset);
    nanobind::object write_at(nanobind::handle data, int64_t offset);
    /// write (offset < 0) or write_at, the kernel writing straight from `data`'s buffer, held
    /// until the operation ends: the caller leaves its bytes alone until then.
    nanobind::object write_held(nanobind::handle data, int64_t offset);
    /// read_at whose bytes come after `prefix` in the result.
    nanobind::object read_at_after(nanobind::bytes prefix, int64_t size, int64_t offset);
    nanobind::object read_at_into(nanobind::handle buffer, int64_t offset);
    /// read(), except that on a stream it completes with the bytes that have arrived.
    nanobind::object read_some(int64_t size);
    nanobind::object sync(bool data_only);
    nanobind::object writes_done();

    IOBackendBase& backend() { return *backend_; }

private:
    explicit PyAsyncFile(IOBackendBase* backend) : backend_(backend) {}
    nanobind::object write_buffer(nanobind::handle data, int64_t offset, bool hold);

    IOBackendBase* backend_;  // one reference; in-flight operations may hold more
};

}  // namespace vorrel
