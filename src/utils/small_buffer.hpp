#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace quorvelin {

// Zeroed scratch memory: inline up to Inline elements, else on the heap.
template <class T, std::size_t Inline>
class SmallBuffer {
public:
    explicit SmallBuffer(std::size_t size) {
        if (size > Inline) heap_.assign(size, T{});
        data_ = size > Inline ? heap_.data() : inline_.data();
        if (size <= Inline) std::fill(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size), T{});
    }
    SmallBuffer(const SmallBuffer&) = delete;
    SmallBuffer& operator=(const SmallBuffer&) = delete;

    T* data() noexcept { return data_; }

private:
    std::array<T, Inline> inline_;
    std::vector<T> heap_;
    T* data_;
};

}  // namespace quorvelin
