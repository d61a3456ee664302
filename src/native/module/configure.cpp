// configure() and get_config() over the configuration store, and the handle-pool limits.
#include "module/configure.h"

#include <typeinfo>

#include "core/config.h"

namespace nb = nanobind;

namespace vorrel {
namespace {

// Kept apart from the GlobalConfig store: configure() writes its handle_pool keys into that store
// and never here, so get_handle_pool_limits reports only what set_handle_pool_limits last stored,
// 64 and 2048 until the first such call.
struct HandlePoolLimits {
    uint64_t max_per_key = 64;
    uint64_t max_total = 2048;
};
HandlePoolLimits handle_pool_limits;  // guarded by the interpreter lock

// int() semantics without floats: ints, bools, __index__/__int__ objects and decimal strings.
uint64_t convert_integer(nb::handle value, uint64_t max) {
    // Floats are refused before PyNumber_Long, which would otherwise truncate them (2.9 would
    // become 2); every refusal in this function is reported the same way, as std::bad_cast.
    if (PyFloat_Check(value.ptr()))
        throw std::bad_cast();
    nb::object as_int = nb::steal(PyNumber_Long(value.ptr()));
    if (!as_int.is_valid()) {
        PyErr_Clear();
        throw std::bad_cast();
    }
    int overflow = 0;
    // overflow is -1 below LLONG_MIN and +1 above LLONG_MAX; negatives are refused in both cases,
    // so only the +1 case takes the unsigned read. Example: 2**63 overflows the signed read and
    // comes back as 9223372036854775808, while 2**64 fails the unsigned read too, and the error
    // check below turns that into bad_cast.
    long long signed_value = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && signed_value < 0))
        throw std::bad_cast();
    uint64_t result = overflow == 0 ? uint64_t(signed_value) : PyLong_AsUnsignedLongLong(as_int.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        throw std::bad_cast();
    }
    // max is the width the caller is about to narrow to: 2**32 for a uint32_t field is refused
    // here rather than wrapping to 0 in the cast.
    if (result > max)
        throw std::bad_cast();
    return result;
}

// Only the two singletons pass, so 1, 0 or "yes" are refused for the boolean keys, even though
// convert_integer accepts True and False for the integer keys.
bool convert_bool(nb::handle value) {
    if (value.is(Py_True))
        return true;
    if (value.is(Py_False))
        return false;
    throw std::bad_cast();
}

// Looks `key` up in `options`; nullopt-like empty object when absent. Lookup failures propagate.
nb::object lookup(nb::dict options, const char* key) {
    // A key with a raising __hash__ or __eq__ fails in PyDict_Contains, and a dict subclass's
    // __getitem__ may still raise after Contains said yes; both surface as the Python error. The
    // empty object returned for an absent key is what callers test with is_valid().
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

}  // namespace

void configure(nb::dict options) {
    // All changes go into this copy, and config_store runs only after every present key has
    // converted, so a bad value leaves the stored configuration as it was. Keys other than the ten
    // looked up below are ignored.
    GlobalConfig working = config_snapshot();

    // Keys are visited in this fixed order whatever the dictionary's order, so the first
    // failure reported does not depend on how the caller built the dict.
    if (nb::object v = lookup(options, "handle_pool_max_per_key"); v.is_valid())
        working.handle_pool_max_per_key = convert_integer(v, UINT64_MAX);
    if (nb::object v = lookup(options, "handle_pool_max_total"); v.is_valid())
        working.handle_pool_max_total = convert_integer(v, UINT64_MAX);
    if (nb::object v = lookup(options, "io_worker_count"); v.is_valid()) {
        // convert_integer has already bounded the value to UINT32_MAX, so the cast keeps it whole,
        // and the 0-128 check sees the caller's number: 200 is refused here.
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

    // A single store of the whole struct, so a reader of config_snapshot never sees some keys of
    // this call applied and others not.
    config_store(working);
}

nb::dict get_config() {
    GlobalConfig c = config_snapshot();
    nb::dict d;
    d["handle_pool_max_per_key"] = c.handle_pool_max_per_key;
    d["handle_pool_max_total"] = c.handle_pool_max_total;
    d["io_worker_count"] = c.io_worker_count;
    d["io_worker_limit"] = c.io_worker_limit;
    d["buffer_pool_max"] = c.buffer_pool_max;
    d["buffer_size"] = c.buffer_size;
    d["close_timeout_ms"] = c.close_timeout_ms;
    d["io_uring_queue_depth"] = c.io_uring_queue_depth;
    // Wrapped in nb::bool_ so Python sees True or False rather than the 1 or 0 a plain bool field
    // might otherwise become.
    d["io_uring_sqpoll"] = nb::bool_(c.io_uring_sqpoll);
    d["enable_debug_log"] = nb::bool_(c.enable_debug_log);
    return d;
}

nb::tuple get_handle_pool_limits() {
    return nb::make_tuple(handle_pool_limits.max_per_key, handle_pool_limits.max_total);
}

// Both limits are checked before either is stored, so a failed call changes neither: (0, 10) and
// (10, 2**31 + 1) both leave the previous pair. 2**31 itself is accepted.
void set_handle_pool_limits(uint64_t max_per_key, uint64_t max_total) {
    if (max_per_key == 0 || max_total == 0)
        throw nb::value_error("handle pool limits must be > 0");
    constexpr uint64_t limit = uint64_t(1) << 31;
    if (max_per_key > limit || max_total > limit)
        throw nb::value_error("handle pool limits are too large");
    handle_pool_limits = {max_per_key, max_total};
}

}  // namespace vorrel
