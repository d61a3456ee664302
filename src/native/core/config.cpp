// The configuration store: the rules a record must keep, and the reader/writer lock.
#include "core/config.h"

#include <mutex>
#include <stdexcept>

namespace vorrel {
namespace {

struct ConfigStore {
    std::shared_mutex lock;
    GlobalConfig record;
};

ConfigStore& store() {
    static ConfigStore instance;  // thread-safe one-time initialisation, kept until exit
    return instance;
}

}  // namespace

bool config_valid(const GlobalConfig& c) {
    return c.handle_pool_max_per_key != 0 && c.handle_pool_max_total != 0 &&
           c.handle_pool_max_total >= c.handle_pool_max_per_key && c.io_worker_count <= 128 &&
           c.io_worker_limit >= 8 && c.io_worker_limit <= 65536 &&
           c.buffer_pool_max != 0 && c.buffer_size != 0 && c.close_timeout_ms >= 1 &&
           c.close_timeout_ms <= 30000 && c.io_uring_queue_depth >= 1 && c.io_uring_queue_depth <= 4096;
}

GlobalConfig config_snapshot() {
    ConfigStore& s = store();
    std::shared_lock guard(s.lock);
    return s.record;
}

void config_store(const GlobalConfig& record) {
    if (!config_valid(record))
        throw std::invalid_argument("Invalid configuration");
    ConfigStore& s = store();
    std::unique_lock guard(s.lock);
    s.record = record;
}

template <typename T>
T config_read(T GlobalConfig::*field) {
    ConfigStore& s = store();
    std::shared_lock guard(s.lock);
    return s.record.*field;
}

template uint64_t config_read(uint64_t GlobalConfig::*);
template uint32_t config_read(uint32_t GlobalConfig::*);
template bool config_read(bool GlobalConfig::*);

void reset_config() {
    ConfigStore& s = store();
    {
        std::unique_lock guard(s.lock);
        s.record = GlobalConfig{};
    }
}

void set_worker_count(uint32_t count) {
    if (count > 128)
        throw std::runtime_error("worker count must be 0 (auto) or 1-128");
    // A setter called "set worker count" is expected to take effect: files opened
    // afterwards use it, and get_config() shows it.
    ConfigStore& s = store();
    {
        std::unique_lock guard(s.lock);
        s.record.io_worker_count = count;
    }
}

}  // namespace vorrel
