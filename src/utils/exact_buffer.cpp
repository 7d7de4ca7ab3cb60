/*
 * Manages one malloc block, where a null pointer with size zero is the empty state that moves,
 * release and a zero-length request leave. Freeing null does nothing, so the destructor needs no
 * test.
 */
#include "exact_buffer.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace quorvelin {

ExactBuffer::ExactBuffer(std::size_t size) : size_(size) {
    if (size == 0) {
        return;
    }
    data_ = static_cast<std::uint8_t*>(std::malloc(size));
    if (data_ == nullptr) {
        throw std::bad_alloc();
    }
}

ExactBuffer::~ExactBuffer() {
    std::free(data_);
}

ExactBuffer::ExactBuffer(ExactBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ExactBuffer& ExactBuffer::operator=(ExactBuffer&& other) noexcept {
    if (this != &other) {
        // The old block goes first, so without the self-assignment test this would free the very
        // bytes being moved.
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::uint8_t* ExactBuffer::release() noexcept {
    size_ = 0;
    return std::exchange(data_, nullptr);
}

void release_exact_buffer(std::uint8_t* data) noexcept {
    std::free(data);
}

}  // namespace quorvelin
