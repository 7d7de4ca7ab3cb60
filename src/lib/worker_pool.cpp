#include "worker_pool.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#if defined(QUORVELIN_ANNOTATE_THREADS)
// Built for ThreadSanitizer, this file is left uninstrumented like oneTBB
// itself, so the sanitizer cannot see that handing a task to a worker, and
// waiting for it, orders memory. These annotations state exactly those two
// edges.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define QUORVELIN_HAPPENS_BEFORE(address) __tsan_release(address)
#define QUORVELIN_HAPPENS_AFTER(address) __tsan_acquire(address)
#else
#define QUORVELIN_HAPPENS_BEFORE(address) ((void)(address))
#define QUORVELIN_HAPPENS_AFTER(address) ((void)(address))
#endif

namespace quorvelin {

struct WorkerPool::Arena {
    explicit Arena(int threads) : arena(threads) {}
    tbb::task_arena arena;
};

WorkerPool::WorkerPool(int threads) : threads_(threads < 1 ? 1 : threads), arena_(std::make_unique<Arena>(threads_)) {}

WorkerPool::~WorkerPool() = default;

void WorkerPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& task) {
    int handed_over = 0;
    int finished = 0;
    QUORVELIN_HAPPENS_BEFORE(&handed_over);
    arena_->arena.execute([&] {
        // One index per task so that idle threads steal whole chunks.
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                QUORVELIN_HAPPENS_AFTER(&handed_over);
                for (std::size_t i = range.begin(); i != range.end(); ++i) task(i);
                QUORVELIN_HAPPENS_BEFORE(&finished);
            },
            tbb::simple_partitioner());
    });
    QUORVELIN_HAPPENS_AFTER(&finished);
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
