// The process-wide buffer pool.
#include "bridge/buffer_pool.h"

#include <cstdlib>
#include <new>

#include "core/process_state.h"
#include "core/config.h"

namespace vorrel {

BufferPool& BufferPool::instance() {
    // Never destroyed: completion threads may still return buffers while the process exits.
    return per_process<BufferPool>();
}

void FreeBytes::operator()(uint8_t* bytes) const noexcept { std::free(bytes); }

namespace {

constexpr uint64_t kPage = 4096;

// A buffer of `size` bytes (rounded up to whole pages, page-aligned, when `paged`).
std::unique_ptr<PooledBuffer> fresh_buffer(uint64_t size, bool paged) {
    auto buffer = std::make_unique<PooledBuffer>();
    if (paged)
        size = (size + kPage - 1) / kPage * kPage;
    void* bytes = paged ? std::aligned_alloc(kPage, size ? size : kPage) : std::malloc(size ? size : 1);
    if (!bytes)
        throw std::bad_alloc();
    buffer->data.reset(static_cast<uint8_t*>(bytes));
    buffer->capacity = size;
    return buffer;
}

}  // namespace

std::unique_ptr<PooledBuffer> BufferPool::acquire(uint64_t size) {
    {
        std::lock_guard guard(mutex_);
        auto it = free_buffers_.lower_bound(size);
        // Only the first capacity that fits is examined, so repeated sizes reuse their own buffers.
        if (it != free_buffers_.end() && !it->second.empty()) {
            std::unique_ptr<PooledBuffer> buffer = std::move(it->second.back());
            it->second.pop_back();
            --pooled_count_;
            return buffer;
        }
    }
    return fresh_buffer(size, false);
}

void BufferPool::release(std::unique_ptr<PooledBuffer> buffer) noexcept {
    if (!buffer)
        return;
    std::lock_guard guard(mutex_);
    uint64_t limit = config_read(&GlobalConfig::buffer_pool_max);
    if (pooled_count_ < limit) {
        try {
            free_buffers_[buffer->capacity].push_back(std::move(buffer));
            ++pooled_count_;
        } catch (...) {
            // Out of memory for the bookkeeping: the buffer is simply freed.
        }
    }
}

std::unique_ptr<PooledBuffer> BufferPool::acquire_large(uint64_t size) {
    {
        std::lock_guard guard(mutex_);
        for (auto it = large_.begin(); it != large_.end(); ++it) {
            if ((*it)->capacity >= size && (*it)->capacity / 2 <= size) {
                std::unique_ptr<PooledBuffer> buffer = std::move(*it);
                large_.erase(it);
                return buffer;
            }
        }
    }
    return fresh_buffer(size, true);
}

void BufferPool::release_large(std::unique_ptr<PooledBuffer> buffer) noexcept {
    // Small ones (a stat's) cost little to make again, and would push out the big ones.
    if (!buffer || buffer->capacity > kLargeKept || buffer->capacity < kLargeKeptFrom)
        return;
    std::unique_ptr<PooledBuffer> dropped;  // freed after unlocking
    std::lock_guard guard(mutex_);
    if (large_.size() == kLargeIdle) {
        // The oldest goes: the sizes a program writes now are the likelier to come again.
        dropped = std::move(large_.front());
        large_.erase(large_.begin());
    }
    try {
        large_.push_back(std::move(buffer));
    } catch (const std::bad_alloc&) {
        // Out of memory for the bookkeeping: the buffer is simply freed.
    }
}

}  // namespace vorrel
