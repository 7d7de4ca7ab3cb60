/*
 * Carries either a result or an error in one variant, index 0 for the value and 1 for the error. A
 * function returns a plain T or an Unexpected, both converting implicitly, and the caller tests
 * the outcome before reading it, since reading the wrong side raises AbortError through check.
 */
#pragma once

#include <utility>
#include <variant>

#include "check.hpp"

namespace quorvelin {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// A value or the reason there is none; the engine's only error channel.
template <class T, class E>
class Expected {
public:
    // Alternatives are picked by index, not by type, so T and E may be the same type.
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        check(has_value(), "value() of an Expected that holds an error");
        return std::get<0>(state_);
    }
    const T& value() const& {
        check(has_value(), "value() of an Expected that holds an error");
        return std::get<0>(state_);
    }
    T&& value() && {
        check(has_value(), "value() of an Expected that holds an error");
        return std::get<0>(std::move(state_));
    }
    const E& error() const {
        check(!has_value(), "error() of an Expected that holds a value");
        return std::get<1>(state_);
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> state_;
};

}  // namespace quorvelin
