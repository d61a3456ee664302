// Whether this process may create io_uring rings.
#pragma once

namespace vorrel {

/// Whether an 8-entry ring could be created and torn down, asked of the kernel once per process
/// (thread-safe); the backend choice, the backend information and the filesystem operations
/// all go by this one answer. Reports nothing either way.
bool probe_io_uring() noexcept;

}  // namespace vorrel
