// How much one read or write system call moves at most.
#pragma once

#include <cstdint>

namespace vorrel {

/// The most Linux moves in one read or write (MAX_RW_COUNT); larger transfers are continued
/// from where the call stopped.
constexpr uint64_t max_single_transfer = 0x7ffff000;

}  // namespace vorrel
