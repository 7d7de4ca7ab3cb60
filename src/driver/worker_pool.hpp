#pragma once

#include <cstddef>
#include <functional>
#include <memory>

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

    // Runs task(i) for every i below count, spread over the pool, and returns
    // when all have finished.
    void for_each_index(std::size_t count, const std::function<void(std::size_t)>& task);

    // for_each_index, while the calling thread runs alongside() meanwhile
    // instead of waiting (on the calling thread itself, always); the caller
    // joins the pool's work when it is done with its own. Returns when both
    // have finished; a failure of alongside is passed on once the pool's
    // work has stopped.
    void for_each_index_alongside(std::size_t count, const std::function<void(std::size_t)>& task,
                                  const std::function<void()>& alongside);

    // The process-wide pool, made on first use and kept until the process ends.
    static WorkerPool& process_pool();

private:
    struct Arena;
    int threads_;
    std::unique_ptr<Arena> arena_;
};

// The pool size a QUORVELIN_NUM_THREADS value asks for, or 0 when the value is
// missing or not a positive whole number.
int pool_size_from_setting(const char* value) noexcept;

}  // namespace quorvelin
