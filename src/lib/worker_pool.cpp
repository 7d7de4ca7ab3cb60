#include "worker_pool.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace quorvelin {

struct WorkerPool::Arena {
    explicit Arena(int threads) : arena(threads) {}
    tbb::task_arena arena;
};

WorkerPool::WorkerPool(int threads)
    : threads_(threads < 1 ? 1 : threads), arena_(std::make_unique<Arena>(threads_)) {}

WorkerPool::~WorkerPool() = default;

void WorkerPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& task) {
    arena_->arena.execute([&] {
        // One index per task so that idle threads steal whole chunks.
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                for (std::size_t i = range.begin(); i != range.end(); ++i) task(i);
            },
            tbb::simple_partitioner());
    });
}

WorkerPool& WorkerPool::process_pool() {
    // Never destroyed: worker threads may still be parked when static
    // destructors run at exit.
    static WorkerPool* pool = [] {
        int threads = pool_size_from_setting(std::getenv(POOL_SIZE_VARIABLE));
        if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
        return new WorkerPool(threads);
    }();
    return *pool;
}

int pool_size_from_setting(const char* value) noexcept {
    if (value == nullptr) return 0;
    const char* end = value + std::strlen(value);
    int threads = 0;
    const auto [stop, error] = std::from_chars(value, end, threads);
    if (error != std::errc() || stop != end || threads < 1) return 0;
    return threads;
}

}  // namespace quorvelin
