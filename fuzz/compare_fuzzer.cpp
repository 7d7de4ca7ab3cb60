// Untrusted pairs of fingerprints through the C face: any bytes give a score
// from 0 to 100, the same in both orders.
#include <cstdint>
#include <cstdlib>

#include "quorvelin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose where the input splits into two fingerprints.
    const std::size_t split = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (size - 1) + 2;
    const std::uint8_t* first = data + 2;
    const std::size_t first_size = split - 2;
    const std::uint8_t* second = data + split;
    const std::size_t second_size = size - split;
    const std::uint8_t forward = hf_compare(first, first_size, second, second_size);
    const std::uint8_t backward = hf_compare(second, second_size, first, first_size);
    if (forward > 100 || forward != backward) std::abort();
    return 0;
}
