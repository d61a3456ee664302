// The configuration as Python sees it: a dictionary of settings, and the handle-pool limits.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

namespace vorrel {

/// Python-facing operations, bound in module.cpp.
void configure(nanobind::dict options);
nanobind::dict get_config();
nanobind::tuple get_handle_pool_limits();
void set_handle_pool_limits(uint64_t max_per_key, uint64_t max_total);

}  // namespace vorrel
