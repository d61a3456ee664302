// The os.stat_result of a struct statx, built natively: a filesystem stat is answered with it
// many thousand times a second, and building it in Python cost more than the stat itself.
#pragma once

#include <sys/stat.h>

#include <nanobind/nanobind.h>

namespace vorrel {

/// os.stat_result equal field by field to what os.stat returns for the same file, from the
/// struct statx a stat request filled. Interpreter lock held; an invalid object with the Python
/// error set when a value cannot be made.
nanobind::object stat_result_from_statx(const struct statx& st);

}  // namespace vorrel
