// Process-wide settings: the configuration record and its rules.
#pragma once

#include <cstdint>
#include <shared_mutex>

namespace vorrel {

/// The process-wide settings record. Readers copy one field at a time under the shared lock.
struct GlobalConfig {
    uint64_t handle_pool_max_per_key = 64;
    uint64_t handle_pool_max_total = 2048;
    uint32_t io_worker_count = 0;  // 0 = automatic
    uint32_t io_worker_limit = 256;  // worker threads of the whole process; files share beyond it
    uint64_t buffer_pool_max = 512;
    uint64_t buffer_size = 65536;
    uint32_t close_timeout_ms = 4000;
    uint32_t io_uring_queue_depth = 256;
    bool io_uring_sqpoll = false;
    bool enable_debug_log = false;
};

/// Reads one field of the stored record under the shared lock, e.g. `config_read(&GlobalConfig::buffer_size)`.
template <typename T>
T config_read(T GlobalConfig::*field);

/// Whether `record` keeps the rules of every setting (and of the settings between them).
bool config_valid(const GlobalConfig& record);

/// A copy of the stored record.
GlobalConfig config_snapshot();
/// Stores `record`; std::invalid_argument("Invalid configuration") when it breaks a rule.
void config_store(const GlobalConfig& record);
void reset_config();
/// Sets io_worker_count; std::runtime_error when above 128.
void set_worker_count(uint32_t count);

}  // namespace vorrel
