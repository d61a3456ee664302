// Whether this process may create io_uring rings.
#pragma once

namespace vorrel {

/// Creates and tears down an 8-entry ring; true when that worked. Reports nothing either way.
bool probe_io_uring() noexcept;

}  // namespace vorrel
