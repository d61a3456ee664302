// Fixed waits of the engine that the environment may shorten.
#include "module/wait_overrides.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/worker_threads.h"
#include "uring/uring_instance.h"

namespace vorrel {
namespace {

constexpr long long max_wait_ms = 600000;

// The variable's value in milliseconds, or nothing when it is unset or empty.
std::optional<std::chrono::milliseconds> milliseconds_from(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    std::string value(text);
    bool digits = value.size() <= 6 && value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoll(value) > max_wait_ms)
        throw std::runtime_error(std::string(name) + " must be a whole number of milliseconds from 0 to " +
                                 std::to_string(max_wait_ms) + ", not '" + value + "'");
    return std::chrono::milliseconds(std::stoll(value));
}

}  // namespace

void apply_wait_overrides() {
    // Both are read before either is applied: a bad value changes nothing.
    auto stop_grace = milliseconds_from("VORREL_RING_STOP_GRACE_MS");
    auto idle_lifetime = milliseconds_from("VORREL_IDLE_THREAD_LIFETIME_MS");
    if (stop_grace)
        set_ring_stop_grace(*stop_grace);
    if (idle_lifetime)
        worker_threads::set_idle_lifetime(*idle_lifetime);
}

}  // namespace vorrel
