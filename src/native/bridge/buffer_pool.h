// Recycles operation buffers by capacity, bounded by buffer_pool_max idle buffers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vorrel {

struct FreeBytes {
    void operator()(uint8_t* bytes) const noexcept;
};

/// A heap byte array that is never cleared; capacity is fixed at creation.
struct PooledBuffer {
    std::unique_ptr<uint8_t[], FreeBytes> data;
    uint64_t capacity = 0;
};

class BufferPool {
public:
    static BufferPool& instance();

    /// A buffer of at least `size` bytes, owned by the caller.
    std::unique_ptr<PooledBuffer> acquire(uint64_t size);
    /// Takes a buffer back; keeps it while fewer than buffer_pool_max are idle, frees it otherwise.
    void release(std::unique_ptr<PooledBuffer> buffer) noexcept;

    /// A buffer of at least `size` bytes for a copy larger than the pooled ones: an idle one of
    /// at most twice that size when there is one, so that a program writing big chunks over and
    /// over does not have fresh memory mapped (and faulted in) for every one. Page-aligned, as
    /// direct I/O needs its buffers.
    std::unique_ptr<PooledBuffer> acquire_large(uint64_t size);
    /// Takes a large buffer back; a few of moderate size are kept idle, the rest freed.
    void release_large(std::unique_ptr<PooledBuffer> buffer) noexcept;

private:
    static constexpr size_t kLargeIdle = 8;  // a few transfers in flight, each with its buffer
    static constexpr uint64_t kLargeKept = uint64_t(16) << 20;  // larger ones are freed at once
    static constexpr uint64_t kLargeKeptFrom = uint64_t(64) << 10;  // and smaller ones too

    std::mutex mutex_;
    std::map<uint64_t, std::vector<std::unique_ptr<PooledBuffer>>> free_buffers_;
    uint64_t pooled_count_ = 0;
    std::vector<std::unique_ptr<PooledBuffer>> large_;  // idle, at most kLargeIdle
};

}  // namespace vorrel
