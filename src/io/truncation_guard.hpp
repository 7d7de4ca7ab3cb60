#pragma once

#include <cstddef>

namespace quorvelin {

// Keeps the tool alive when a memory-mapped input shrinks while it is read
// (a log rotated, a file rewritten): reading past the new end raises SIGBUS.
// While a guard is registered for a mapping, the handler maps zero pages over
// the missing part and marks the guard, so the read finishes and the caller
// can discard the result and report the file. Faults anywhere else keep their
// default action.
class TruncationGuard {
public:
    // False when the range could not be registered (too many at once); the
    // caller then reads the file instead of mapping it.
    bool watch(const void* start, std::size_t size) noexcept;
    ~TruncationGuard();

    TruncationGuard() = default;
    TruncationGuard(const TruncationGuard&) = delete;
    TruncationGuard& operator=(const TruncationGuard&) = delete;

    bool truncated() const noexcept;

private:
    int slot_ = -1;
};

}  // namespace quorvelin
