// AsyncFile: the Python-facing file object, owning one backend chosen at construction.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

namespace vorrel {

class IOBackendBase;

class PyAsyncFile {
public:
    PyAsyncFile(const std::string& path, const std::string& mode);
    ~PyAsyncFile();
    PyAsyncFile(const PyAsyncFile&) = delete;
    PyAsyncFile& operator=(const PyAsyncFile&) = delete;

    nanobind::object read(int64_t size);
    nanobind::object write(nanobind::handle data);
    nanobind::object seek(int64_t offset, int32_t whence);
    nanobind::object flush();
    nanobind::object close();
    void close_impl();

    IOBackendBase& backend() { return *backend_; }

private:
    IOBackendBase* backend_;  // one reference; in-flight operations may hold more
};

}  // namespace vorrel
