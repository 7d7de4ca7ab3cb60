#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace quorvelin {

// The one failure that is never returned as a value: a broken invariant inside
// the library. Each face decides what it becomes (the C face terminates, the
// Python face raises its abort exception).
class AbortError : public std::runtime_error {
public:
    AbortError(const std::string& message, std::source_location where);

    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void raise_abort(const char* message, std::source_location where = std::source_location::current());

inline void check(bool holds, const char* message, std::source_location where = std::source_location::current()) {
    if (!holds) {
        raise_abort(message, where);
    }
}

}  // namespace quorvelin
