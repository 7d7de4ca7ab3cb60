/*
 * Turns a failed check into a thrown AbortError that keeps the caller's source location.
 */
#include "check.hpp"

namespace quorvelin {

AbortError::AbortError(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where) {}

void raise_abort(const char* message, std::source_location where) {
    throw AbortError(message, where);
}

}  // namespace quorvelin
