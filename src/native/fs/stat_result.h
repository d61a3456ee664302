// The os.stat_result of a struct statx, built natively: a filesystem stat is answered with it
// many thousand times a second, and building it in Python cost more than the stat itself.
#pragma once

#include <nanobind/nanobind.h>

namespace vorrel {

/// os.stat_result equal field by field to what os.stat returns for the same file, from the raw
/// struct statx a ring request filled (bytes of at least sizeof(struct statx)). Interpreter
/// lock held; raises ValueError for a shorter buffer.
nanobind::object stat_result_from_statx(nanobind::bytes raw);

}  // namespace vorrel
