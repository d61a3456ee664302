// Fixed waits of the engine that the environment may shorten (the test suite does).
#pragma once

namespace vorrel {

/// Reads VORREL_RING_STOP_GRACE_MS and VORREL_IDLE_THREAD_LIFETIME_MS at import and applies
/// those that are set. Throws std::runtime_error for a value that is not a whole number of
/// milliseconds from 0 to 600000 (the import then fails).
void apply_wait_overrides();

}  // namespace vorrel
