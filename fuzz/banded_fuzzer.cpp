// Untrusted banded fingerprints through the C face, what a database server
// receives from its clients: any bytes are checked, described and compared
// without fault, and the four entry points agree. A fingerprint passes
// hf_check exactly when hf_banded_info reads it; two that pass score the
// same both ways, and the thresholded comparison gives that score or says
// it is below; any other pair scores 0 and is unreadable. Containment reads
// exactly the pairs that score, is the same both ways round with the sides
// swapped, and tests any bytes against a fingerprint that passes.
#include <cstdint>
#include <cstdlib>

#include "quorvelin.h"

namespace {

bool readable(const std::uint8_t* bytes, std::size_t size) {
    char reason[128];
    const std::uint8_t checked = hf_check(bytes, size, reason, sizeof reason);
    unsigned band = 0;
    std::uint64_t length = 0;
    const std::uint8_t described = hf_banded_info(bytes, size, &band, &length);
    // hf_check also passes plain fingerprints; only banded ones have a band.
    const bool banded = size > 0 && bytes[0] == HF_BANDED_MAGIC;
    if (banded && (checked == HF_OK) != (described == HF_OK)) std::abort();
    if (described == HF_OK && (band < 4 || band >= 64 || length == 0)) std::abort();
    return banded && checked == HF_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // Two bytes choose where the rest splits into two fingerprints, one the threshold.
    const std::size_t rest = size - 3;
    const std::size_t split = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (rest + 1);
    const auto threshold = static_cast<std::uint8_t>(data[2] % 101);
    const std::uint8_t* first = data + 3;
    const std::uint8_t* second = first + split;
    const std::size_t second_size = rest - split;
    // Both halves are checked, whatever the first gives.
    const bool first_readable = readable(first, split);
    const bool second_readable = readable(second, second_size);
    const bool both = first_readable && second_readable;
    const std::uint8_t forward = hf_compare_banded(first, split, second, second_size);
    const std::uint8_t backward = hf_compare_banded(second, second_size, first, split);
    const int at_least = hf_compare_banded_at_least(first, split, second, second_size, threshold);
    if (forward > 100 || forward != backward) std::abort();
    if (!both && (forward != 0 || at_least != HF_UNREADABLE)) std::abort();
    if (both && at_least != (forward >= threshold ? int{forward} : HF_BELOW_THRESHOLD)) std::abort();

    hf_containment_result there{};
    hf_containment_result back{};
    const std::uint8_t status = hf_containment(first, split, second, second_size, threshold, 6, &there);
    hf_containment(second, second_size, first, split, threshold, 6, &back);
    if ((status == HF_OK) != both) std::abort();
    if (there.share > 100 || there.share != back.share || there.significance != back.significance ||
        there.modulus != back.modulus || there.contained != back.contained) {
        std::abort();
    }
    const std::uint8_t swapped[] = {HF_INSIDE_NEITHER, HF_INSIDE_SECOND, HF_INSIDE_FIRST};
    // Both ways round the same side is inside, unless the two filters are one
    // (then each holds all of the other, and the first is named both times).
    if (there.inside > HF_INSIDE_SECOND ||
        (back.inside != swapped[there.inside] && (there.inside != back.inside || there.share != 100))) {
        std::abort();
    }
    if (both) {
        hf_match_result match{};
        if (hf_match(first, split, second, second_size, 0, 0, &match) != HF_OK) std::abort();
        if (match.significance != there.significance) std::abort();
    }
    hf_containment_result of_bytes{};
    const std::uint8_t bytes_status =
        hf_containment_bytes(first, split, second, second_size, threshold, 6, &of_bytes);
    if ((bytes_status == HF_OK) != (first_readable && second_size > 0)) std::abort();
    if (bytes_status == HF_OK) {
        unsigned band = 0;
        hf_banded_info(first, split, &band, nullptr);
        if (of_bytes.share > 100 || of_bytes.inside == HF_INSIDE_NEITHER ||
            of_bytes.modulus != std::uint64_t{1} << band) {
            std::abort();
        }
    }
    return 0;
}
