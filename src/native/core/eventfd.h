// Waking a thread that sleeps on an eventfd, and the sleeper's reset: the ring's completion
// thread and the loops that watch a dispatcher's eventfd both sleep this way.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vorrel {

/// Adds one to the counter of eventfd `fd`. A non-blocking one whose counter is full refuses
/// (EAGAIN), which is fine: its reader is woken already.
inline void signal_eventfd(int fd) noexcept {
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

/// Empties the counter of the non-blocking eventfd `fd`, before the reader looks for work: a
/// signal sent after that look wakes it again.
inline void clear_eventfd(int fd) noexcept {
    uint64_t count;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace vorrel
