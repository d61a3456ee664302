// The entries of a directory as getdents64 gives them, sorted for a walk.
#pragma once

#include <nanobind/nanobind.h>

namespace vorrel {

/// From the raw records of one directory (a ReadDir request's bytes), "." and ".." left out and
/// in the kernel's order: (dirs, nondirs, pending). Names are str decoded as os decodes them, or
/// bytes with `as_bytes`. The type of each name in `pending` (a symbolic link, or a filesystem
/// that gives no types) needs a stat: each is (name, d_type, len(dirs), len(nondirs)) as they
/// were when it came.
nanobind::tuple walk_entries(nanobind::bytes data, bool as_bytes);

}  // namespace vorrel
