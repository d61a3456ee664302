// get_backend_info(): which backend this process uses.
#pragma once

#include <nanobind/nanobind.h>

namespace vorrel {

nanobind::dict get_backend_info();

}  // namespace vorrel
