#include "worker_pool.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <pthread.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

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
namespace {

// oneTBB does not survive fork: a child inherits its state (locks held by
// threads that do not exist there, workers it still counts on) without its
// threads, and its first parallel loop can wait forever. So once a pool has
// been made in a process, a child forked from it never calls oneTBB: it runs
// every index on the calling thread. The chunks and their merge order are
// the same, so fingerprints keep their bits.
std::atomic<bool> pools_made{false};
std::atomic<bool> forked_from_pool_user{false};
// Held across fork, so that no child starts with the process pool half made.
std::mutex process_pool_creation;

void before_fork() {
    process_pool_creation.lock();
}

void after_fork_in_parent() {
    process_pool_creation.unlock();
}

void after_fork_in_child() {
    process_pool_creation.unlock();
    if (pools_made.load(std::memory_order_relaxed)) forked_from_pool_user.store(true, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any pool can exist.
[[maybe_unused]] const bool fork_handlers_registered =
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace

struct WorkerPool::Arena {
    explicit Arena(int threads) : arena(threads) {}
    tbb::task_arena arena;
};

WorkerPool::WorkerPool(int threads) : threads_(threads < 1 ? 1 : threads), arena_(std::make_unique<Arena>(threads_)) {
    pools_made.store(true, std::memory_order_relaxed);
}

WorkerPool::~WorkerPool() = default;

void WorkerPool::for_each_index_alongside(std::size_t count, const std::function<void(std::size_t)>& task,
                                          const std::function<void()>& alongside) {
    if (forked_from_pool_user.load(std::memory_order_relaxed)) {
        if (alongside) alongside();
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    int handed_over = 0;
    int finished = 0;
    auto run_all = [&] {
        QUORVELIN_HAPPENS_AFTER(&handed_over);
        // One index per task so that idle threads steal whole chunks.
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                QUORVELIN_HAPPENS_AFTER(&handed_over);
                for (std::size_t i = range.begin(); i != range.end(); ++i) task(i);
                QUORVELIN_HAPPENS_BEFORE(&finished);
            },
            tbb::simple_partitioner());
    };
    QUORVELIN_HAPPENS_BEFORE(&handed_over);
    if (!alongside) {
        arena_->arena.execute(run_all);
        QUORVELIN_HAPPENS_AFTER(&finished);
        return;
    }
    // The indexes go to the pool as one task that its threads split among
    // themselves, while this thread runs alongside outside the arena: a
    // functor handed to execute may run on another thread of the arena when
    // it has no slot free for this one, and alongside must not. A pool of one
    // thread has no other, and runs the indexes when this thread waits.
    tbb::task_group group;
    arena_->arena.execute([&] { group.run(run_all); });
    try {
        alongside();
    } catch (...) {
        arena_->arena.execute([&] {
            group.cancel();
            group.wait();
        });
        throw;
    }
    arena_->arena.execute([&] { group.wait(); });
    QUORVELIN_HAPPENS_AFTER(&finished);
}

WorkerPool& WorkerPool::process_pool() {
    // Never destroyed: worker threads may still be parked when static
    // destructors run at exit.
    static std::atomic<WorkerPool*> pool{nullptr};
    if (WorkerPool* made = pool.load(std::memory_order_acquire)) return *made;
    std::lock_guard lock(process_pool_creation);
    if (WorkerPool* made = pool.load(std::memory_order_relaxed)) return *made;
    int threads = pool_size_from_setting(std::getenv(POOL_SIZE_VARIABLE));
    if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
    auto* made = new WorkerPool(threads);
    pool.store(made, std::memory_order_release);
    return *made;
}

struct ThreadLimit::Control {
    explicit Control(unsigned threads) : control(tbb::global_control::max_allowed_parallelism, threads) {}
    tbb::global_control control;
};

ThreadLimit::ThreadLimit(unsigned threads) : control_(std::make_unique<Control>(threads < 1 ? 1 : threads)) {}

ThreadLimit::~ThreadLimit() = default;

void parallel_for(std::size_t first, std::size_t last, const std::function<void(std::size_t)>& task) {
    if (forked_from_pool_user.load(std::memory_order_relaxed)) {
        for (std::size_t i = first; i < last; ++i) task(i);
        return;
    }
    tbb::parallel_for(first, last, [&](std::size_t i) { task(i); });
}

void ordered_pipeline(std::size_t in_flight, const std::function<std::shared_ptr<void>()>& take,
                      const std::function<std::shared_ptr<void>(void*)>& work,
                      const std::function<void(void*)>& finish) {
    if (forked_from_pool_user.load(std::memory_order_relaxed)) {
        while (const auto item = take()) finish(work(item.get()).get());
        return;
    }
    using Held = std::shared_ptr<void>;
    tbb::parallel_pipeline(
        in_flight < 1 ? 1 : in_flight,
        tbb::make_filter<void, Held>(tbb::filter_mode::serial_in_order, [&](tbb::flow_control& control) -> Held {
            Held item = take();
            if (!item) control.stop();
            return item;
        }) & tbb::make_filter<Held, Held>(tbb::filter_mode::parallel, [&](const Held& item) {
            return work(item.get());
        }) & tbb::make_filter<Held, void>(tbb::filter_mode::serial_in_order, [&](const Held& result) {
            finish(result.get());
        }));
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
