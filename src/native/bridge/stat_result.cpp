// Builds os.stat_result from struct statx the way os.stat builds it from struct stat.
#include "bridge/stat_result.h"

#include <fcntl.h>
#include <structmember.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace nb = nanobind;

namespace vorrel {
namespace {

/// Where each field of os.stat_result sits. The first ten are the tuple of the stat call
/// (the last three of them, the integer times, have no name); the named ones are found through
/// the type's members, so a Python that orders or extends them differently is followed.
struct StatLayout {
    PyTypeObject* type = nullptr;  // os.stat_result, kept for the life of the process
    Py_ssize_t size = 0;           // every field, visible or named only
    Py_ssize_t atime = -1, mtime = -1, ctime = -1;           // float seconds
    Py_ssize_t atime_ns = -1, mtime_ns = -1, ctime_ns = -1;  // integer nanoseconds
    Py_ssize_t blksize = -1, blocks = -1, rdev = -1;
};

constexpr Py_ssize_t mode_index = 0, ino_index = 1, dev_index = 2, nlink_index = 3, uid_index = 4,
                     gid_index = 5, size_index = 6, int_atime_index = 7, int_mtime_index = 8,
                     int_ctime_index = 9;

const StatLayout& layout() {
    static const StatLayout found = [] {
        StatLayout result;
        nb::object os_module = nb::module_::import_("os");
        nb::object type = os_module.attr("stat_result");
        auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());
        nb::object fields = type.attr("n_fields");
        result.size = nb::cast<Py_ssize_t>(fields);
        for (PyMemberDef* member = type_object->tp_members; member && member->name; ++member) {
            Py_ssize_t index =
                (member->offset - Py_ssize_t(offsetof(PyTupleObject, ob_item))) / Py_ssize_t(sizeof(PyObject*));
            std::string_view name = member->name;
            Py_ssize_t* slot = name == "st_atime"      ? &result.atime
                               : name == "st_mtime"    ? &result.mtime
                               : name == "st_ctime"    ? &result.ctime
                               : name == "st_atime_ns" ? &result.atime_ns
                               : name == "st_mtime_ns" ? &result.mtime_ns
                               : name == "st_ctime_ns" ? &result.ctime_ns
                               : name == "st_blksize"  ? &result.blksize
                               : name == "st_blocks"   ? &result.blocks
                               : name == "st_rdev"     ? &result.rdev
                                                       : nullptr;
            if (slot)
                *slot = index;
        }
        result.type = reinterpret_cast<PyTypeObject*>(type.release().ptr());
        return result;
    }();
    return found;
}

// As os.stat: -1 stays -1 rather than becoming the largest unsigned number.
PyObject* id_value(uint32_t id) {
    return id == uint32_t(-1) ? PyLong_FromLong(-1) : PyLong_FromUnsignedLong(id);
}

PyObject* nanoseconds(int64_t seconds, uint32_t nanos) {
    int64_t total;
    if (!__builtin_mul_overflow(seconds, int64_t(1000000000), &total) &&
        !__builtin_add_overflow(total, int64_t(nanos), &total))
        return PyLong_FromLongLong(total);
    // Beyond 64 bits: Python's integers take it, as os.stat's do.
    nb::object s = nb::steal(PyLong_FromLongLong(seconds));
    nb::object billion = nb::steal(PyLong_FromLong(1000000000));
    nb::object scaled =
        nb::steal(s.is_valid() && billion.is_valid() ? PyNumber_Multiply(s.ptr(), billion.ptr()) : nullptr);
    nb::object n = nb::steal(PyLong_FromUnsignedLong(nanos));
    return scaled.is_valid() && n.is_valid() ? PyNumber_Add(scaled.ptr(), n.ptr()) : nullptr;
}

void put(PyObject* result, Py_ssize_t index, PyObject* value) {
    if (index >= 0)
        PyStructSequence_SET_ITEM(result, index, value);
    else
        Py_XDECREF(value);
}

}  // namespace

nb::object stat_result_from_statx(const struct statx& st) {
    const StatLayout* fields_found;
    try {
        fields_found = &layout();
    } catch (nb::python_error& error) {
        error.restore();
        return nb::object();
    }
    const StatLayout& fields = *fields_found;
    nb::object result = nb::steal(PyStructSequence_New(fields.type));
    if (!result.is_valid())
        return result;
    PyObject* r = result.ptr();
    PyStructSequence_SET_ITEM(r, mode_index, PyLong_FromLong(long(st.stx_mode)));
    PyStructSequence_SET_ITEM(r, ino_index, PyLong_FromUnsignedLongLong(st.stx_ino));
    PyStructSequence_SET_ITEM(r, dev_index, PyLong_FromUnsignedLongLong(makedev(st.stx_dev_major, st.stx_dev_minor)));
    PyStructSequence_SET_ITEM(r, nlink_index, PyLong_FromUnsignedLong(st.stx_nlink));
    PyStructSequence_SET_ITEM(r, uid_index, id_value(st.stx_uid));
    PyStructSequence_SET_ITEM(r, gid_index, id_value(st.stx_gid));
    PyStructSequence_SET_ITEM(r, size_index, PyLong_FromUnsignedLongLong(st.stx_size));
    const statx_timestamp* times[] = {&st.stx_atime, &st.stx_mtime, &st.stx_ctime};
    const Py_ssize_t int_index[] = {int_atime_index, int_mtime_index, int_ctime_index};
    const Py_ssize_t float_index[] = {fields.atime, fields.mtime, fields.ctime};
    const Py_ssize_t ns_index[] = {fields.atime_ns, fields.mtime_ns, fields.ctime_ns};
    for (int i = 0; i < 3; ++i) {
        int64_t sec = times[i]->tv_sec;
        uint32_t nsec = times[i]->tv_nsec;
        PyStructSequence_SET_ITEM(r, int_index[i], PyLong_FromLongLong(sec));
        put(r, float_index[i], PyFloat_FromDouble(double(sec) + nsec * 1e-9));
        put(r, ns_index[i], nanoseconds(sec, nsec));
    }
    put(r, fields.blksize, PyLong_FromLong(long(st.stx_blksize)));
    put(r, fields.blocks, PyLong_FromLongLong(int64_t(st.stx_blocks)));
    put(r, fields.rdev, PyLong_FromUnsignedLongLong(makedev(st.stx_rdev_major, st.stx_rdev_minor)));
    // Whatever else this Python's stat_result has is what os.stat leaves unset on Linux.
    for (Py_ssize_t i = 0; i < fields.size; ++i) {
        PyObject* item = PyStructSequence_GET_ITEM(r, i);
        if (!item && !PyErr_Occurred()) {
            Py_INCREF(Py_None);
            PyStructSequence_SET_ITEM(r, i, Py_None);
        }
    }
    if (PyErr_Occurred())
        return nb::object();  // a value could not be made (memory)
    return result;
}

}  // namespace vorrel
