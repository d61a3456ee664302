// The configuration store: validation of configure(), the reader/writer lock, the handle-pool limits.
#include "core/config.h"

#include <mutex>
#include <stdexcept>
#include <typeinfo>

namespace nb = nanobind;

namespace vorrel {
namespace {

struct ConfigStore {
    std::shared_mutex lock;
    GlobalConfig record;
};

ConfigStore& store() {
    static ConfigStore instance;  // thread-safe one-time initialisation, kept until exit
    return instance;
}

GlobalConfig snapshot() {
    ConfigStore& s = store();
    std::shared_lock guard(s.lock);
    return s.record;
}

struct HandlePoolLimits {
    uint64_t max_per_key = 64;
    uint64_t max_total = 2048;
};
HandlePoolLimits handle_pool_limits;  // guarded by the interpreter lock

// int() semantics without floats: ints, bools, __index__/__int__ objects and decimal strings.
uint64_t convert_integer(nb::handle value, uint64_t max) {
    if (PyFloat_Check(value.ptr()))
        throw std::bad_cast();
    nb::object as_int = nb::steal(PyNumber_Long(value.ptr()));
    if (!as_int.is_valid()) {
        PyErr_Clear();
        throw std::bad_cast();
    }
    int overflow = 0;
    long long signed_value = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && signed_value < 0))
        throw std::bad_cast();
    uint64_t result = overflow == 0 ? uint64_t(signed_value) : PyLong_AsUnsignedLongLong(as_int.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        throw std::bad_cast();
    }
    if (result > max)
        throw std::bad_cast();
    return result;
}

bool convert_bool(nb::handle value) {
    if (value.is(Py_True))
        return true;
    if (value.is(Py_False))
        return false;
    throw std::bad_cast();
}

// Looks `key` up in `options`; nullopt-like empty object when absent. Lookup failures propagate.
nb::object lookup(nb::dict options, const char* key) {
    nb::str name(key);
    int present = PyDict_Contains(options.ptr(), name.ptr());
    if (present < 0)
        throw nb::python_error();
    if (!present)
        return nb::object();
    nb::object value = nb::steal(PyObject_GetItem(options.ptr(), name.ptr()));
    if (!value.is_valid())
        throw nb::python_error();
    return value;
}

bool valid(const GlobalConfig& c) {
    return c.handle_pool_max_per_key != 0 && c.handle_pool_max_total != 0 &&
           c.handle_pool_max_total >= c.handle_pool_max_per_key && c.io_worker_count <= 128 &&
           c.io_worker_limit >= 8 && c.io_worker_limit <= 65536 &&
           c.buffer_pool_max != 0 && c.buffer_size != 0 && c.close_timeout_ms >= 1 &&
           c.close_timeout_ms <= 30000 && c.io_uring_queue_depth >= 1 && c.io_uring_queue_depth <= 4096;
}

}  // namespace

template <typename T>
T config_read(T GlobalConfig::*field) {
    ConfigStore& s = store();
    std::shared_lock guard(s.lock);
    return s.record.*field;
}

template uint64_t config_read(uint64_t GlobalConfig::*);
template uint32_t config_read(uint32_t GlobalConfig::*);
template bool config_read(bool GlobalConfig::*);

void configure(nb::dict options) {
    GlobalConfig working = snapshot();

    // Keys are visited in this fixed order whatever the dictionary's order, so the first
    // failure reported does not depend on how the caller built the dict.
    if (nb::object v = lookup(options, "handle_pool_max_per_key"); v.is_valid())
        working.handle_pool_max_per_key = convert_integer(v, UINT64_MAX);
    if (nb::object v = lookup(options, "handle_pool_max_total"); v.is_valid())
        working.handle_pool_max_total = convert_integer(v, UINT64_MAX);
    if (nb::object v = lookup(options, "io_worker_count"); v.is_valid()) {
        working.io_worker_count = uint32_t(convert_integer(v, UINT32_MAX));
        if (working.io_worker_count > 128)
            throw nb::value_error("io_worker_count must be 0-128");
    }
    if (nb::object v = lookup(options, "io_worker_limit"); v.is_valid())
        working.io_worker_limit = uint32_t(convert_integer(v, UINT32_MAX));
    if (nb::object v = lookup(options, "buffer_pool_max"); v.is_valid())
        working.buffer_pool_max = convert_integer(v, UINT64_MAX);
    if (nb::object v = lookup(options, "buffer_size"); v.is_valid())
        working.buffer_size = convert_integer(v, UINT64_MAX);
    if (nb::object v = lookup(options, "close_timeout_ms"); v.is_valid())
        working.close_timeout_ms = uint32_t(convert_integer(v, UINT32_MAX));
    if (nb::object v = lookup(options, "io_uring_queue_depth"); v.is_valid())
        working.io_uring_queue_depth = uint32_t(convert_integer(v, UINT32_MAX));
    if (nb::object v = lookup(options, "io_uring_sqpoll"); v.is_valid())
        working.io_uring_sqpoll = convert_bool(v);
    if (nb::object v = lookup(options, "enable_debug_log"); v.is_valid())
        working.enable_debug_log = convert_bool(v);

    if (!valid(working))
        throw std::invalid_argument("Invalid configuration");

    ConfigStore& s = store();
    {
        std::unique_lock guard(s.lock);
        s.record = working;
    }
}

nb::dict get_config() {
    GlobalConfig c = snapshot();
    nb::dict d;
    d["handle_pool_max_per_key"] = c.handle_pool_max_per_key;
    d["handle_pool_max_total"] = c.handle_pool_max_total;
    d["io_worker_count"] = c.io_worker_count;
    d["io_worker_limit"] = c.io_worker_limit;
    d["buffer_pool_max"] = c.buffer_pool_max;
    d["buffer_size"] = c.buffer_size;
    d["close_timeout_ms"] = c.close_timeout_ms;
    d["io_uring_queue_depth"] = c.io_uring_queue_depth;
    d["io_uring_sqpoll"] = nb::bool_(c.io_uring_sqpoll);
    d["enable_debug_log"] = nb::bool_(c.enable_debug_log);
    return d;
}

void reset_config() {
    ConfigStore& s = store();
    {
        std::unique_lock guard(s.lock);
        s.record = GlobalConfig{};
    }
}

void set_worker_count(uint32_t count) {
    if (count > 128)
        throw std::runtime_error("worker count must be 0 (auto) or 1-128");
    // A setter called "set worker count" is expected to take effect: files opened
    // afterwards use it, and get_config() shows it.
    ConfigStore& s = store();
    {
        std::unique_lock guard(s.lock);
        s.record.io_worker_count = count;
    }
}

nb::tuple get_handle_pool_limits() {
    return nb::make_tuple(handle_pool_limits.max_per_key, handle_pool_limits.max_total);
}

void set_handle_pool_limits(uint64_t max_per_key, uint64_t max_total) {
    if (max_per_key == 0 || max_total == 0)
        throw nb::value_error("handle pool limits must be > 0");
    constexpr uint64_t limit = uint64_t(1) << 31;
    if (max_per_key > limit || max_total > limit)
        throw nb::value_error("handle pool limits are too large");
    handle_pool_limits = {max_per_key, max_total};
}

}  // namespace vorrel
