#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

// A byte buffer from the C allocator, allocated at exactly its length, so that
// a C caller can be handed the pointer and give it back to free() through
// hf_result_free. Owns the bytes until release().
class ExactBuffer {
public:
    explicit ExactBuffer(std::size_t size);
    ~ExactBuffer();
    ExactBuffer(ExactBuffer&& other) noexcept;
    ExactBuffer& operator=(ExactBuffer&& other) noexcept;
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;

    std::uint8_t* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // Gives up ownership; the caller frees with release_exact_buffer.
    std::uint8_t* release() noexcept;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

void release_exact_buffer(std::uint8_t* data) noexcept;

}  // namespace quorvelin
