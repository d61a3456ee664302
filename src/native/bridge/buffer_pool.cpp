// The process-wide buffer pool.
#include "bridge/buffer_pool.h"

#include "core/process_state.h"
#include "core/config.h"

namespace vorrel {

BufferPool& BufferPool::instance() {
    // Never destroyed: completion threads may still return buffers while the process exits.
    return per_process<BufferPool>();
}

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
    auto buffer = std::make_unique<PooledBuffer>();
    buffer->data.reset(new uint8_t[size ? size : 1]);
    buffer->capacity = size;
    return buffer;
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

}  // namespace vorrel
