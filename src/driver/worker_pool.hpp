#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace quorvelin {

inline constexpr const char* POOL_SIZE_VARIABLE = "QUORVELIN_NUM_THREADS";

// A work-stealing pool of a fixed number of threads (the calling thread counts
// as one of them while it waits). In a child forked after any pool was made,
// every pool runs its tasks on the calling thread alone (oneTBB does not
// survive fork).
class WorkerPool {
public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs task(i) for every i below count, spread over the pool, while the
    // calling thread runs alongside(), when given, instead of waiting (on the
    // calling thread itself, always); the caller joins the pool's work when
    // it is done with its own. Returns when both have finished; a failure of
    // alongside is passed on once the pool's work has stopped.
    void for_each_index_alongside(std::size_t count, const std::function<void(std::size_t)>& task,
                                  const std::function<void()>& alongside);

    int threads() const noexcept { return threads_; }

    // The process-wide pool, made on first use and kept until the process ends.
    static WorkerPool& process_pool();

private:
    struct Arena;
    int threads_;
    std::unique_ptr<Arena> arena_;
};

// While it lives, the threads of the process run at most `threads` tasks at
// once in all: the steps below and every pool.
class ThreadLimit {
public:
    explicit ThreadLimit(unsigned threads);
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

private:
    struct Control;
    std::unique_ptr<Control> control_;
};

// The steps below run on the threads shared by the whole process (within a
// ThreadLimit), not in a pool of their own. In a child forked after any
// pool was made they run on the calling thread alone.

// Runs task(i) for every i in [first, last), spread over the threads, and
// returns when all have finished.
void parallel_for(std::size_t first, std::size_t last, const std::function<void(std::size_t)>& task);

// A pipeline of three steps with at most in_flight items under way: take()
// hands out the next item, or nothing (a null pointer) once there are no
// more, one call at a time; work(item) runs on many items side by side;
// finish(result) runs on one result at a time, in the order take handed the
// items out. Memory holds only the items under way.
void ordered_pipeline(std::size_t in_flight, const std::function<std::shared_ptr<void>()>& take,
                      const std::function<std::shared_ptr<void>(void*)>& work,
                      const std::function<void(void*)>& finish);

// The same with typed items and results: take() returns std::optional<Item>,
// work(Item&) a Result, finish(Result&).
template <class Item, class Result, class Take, class Work, class Finish>
void ordered_pipeline(std::size_t in_flight, const Take& take, const Work& work, const Finish& finish) {
    ordered_pipeline(
        in_flight,
        [&]() -> std::shared_ptr<void> {
            std::optional<Item> item = take();
            if (!item) return nullptr;
            return std::make_shared<Item>(std::move(*item));
        },
        [&](void* item) -> std::shared_ptr<void> { return std::make_shared<Result>(work(*static_cast<Item*>(item))); },
        [&](void* result) { finish(*static_cast<Result*>(result)); });
}

// The pool size a QUORVELIN_NUM_THREADS value asks for, or 0 when the value is
// missing or not a positive whole number.
int pool_size_from_setting(const char* value) noexcept;

}  // namespace quorvelin
