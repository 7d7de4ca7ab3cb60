#include "feature_scan.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "algo/buzhash.hpp"
#include "algo/multiple_test.hpp"
#include "utils/check.hpp"

namespace quorvelin {
namespace {

// The rolling-hash entry of each raw byte's normalised form, so the scan
// reads input bytes directly.
constexpr std::array<std::uint64_t, 256> NORMALIZED_TABLE = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) table[b] = BUZHASH_TABLE[normalize_byte(static_cast<std::uint8_t>(b))];
    return table;
}();

// The hash of the window ending at index end (end >= 63): once 64 bytes have
// been fed, it is the XOR of each byte's entry rotated by its distance from
// the newest byte, whatever came before.
std::uint64_t window_hash(const std::uint8_t* data, std::size_t end) noexcept {
    std::uint64_t h = 0;
    for (std::size_t k = end + 1 - WINDOW_SIZE; k <= end; ++k) h = std::rotl(h, 1) ^ NORMALIZED_TABLE[data[k]];
    return h;
}

void normalized_window(const std::uint8_t* data, std::size_t end, std::uint8_t* window) noexcept {
    const std::uint8_t* start = data + end + 1 - WINDOW_SIZE;
    for (std::size_t k = 0; k < WINDOW_SIZE; ++k) window[k] = normalize_byte(start[k]);
}

bool same_window(const std::uint8_t* data, std::size_t end_a, std::size_t end_b) noexcept {
    return std::memcmp(data + end_a + 1 - WINDOW_SIZE, data + end_b + 1 - WINDOW_SIZE, WINDOW_SIZE) == 0;
}

// Which tested windows become features, and which of them also go into the
// coarse filter of a banded scan.
struct ModulusTriggers {
    MultipleTest is_multiple;
    bool fine(std::uint64_t h) const noexcept { return is_multiple(h); }
    static constexpr bool coarse(std::uint64_t) noexcept { return false; }
};

// Most calculated moduli are odd: a test without the rotation saves one
// operation per byte.
struct OddModulusTriggers {
    MultipleTest is_multiple;
    bool fine(std::uint64_t h) const noexcept { return is_multiple.odd_modulus_test(h); }
    static constexpr bool coarse(std::uint64_t) noexcept { return false; }
};

// Power-of-two moduli m and 2m: a multiple of 2m is one of m, so one pass
// finds the triggers of both.
struct BandTriggers {
    std::uint64_t fine_mask;  // m - 1
    bool fine(std::uint64_t h) const noexcept { return (h & fine_mask) == 0; }
    bool coarse(std::uint64_t h) const noexcept { return (h & (2 * fine_mask + 1)) == 0; }
};

// The scan alone: nothing else counts its bytes.
struct NoCounter {
    static constexpr std::size_t stop(std::size_t, std::size_t size) noexcept { return size; }
    static constexpr void count_pair(std::size_t, std::uint8_t, std::uint8_t) noexcept {}
    static constexpr void count_range(const std::uint8_t*, std::size_t, std::size_t) noexcept {}
};

// Inserting is idempotent, so a window whose raw bytes equal those of an
// earlier tested window needs no insert: that window had the same normalised
// bytes, hence the same hash and the same triggers, and is in the filters.
// This is what keeps runs and short periodic patterns, where nearly every
// window triggers, as fast as ordinary data.
//
// A Counter (EntropyCounter) is handed every byte once, in order: the pairs
// the loop reads, and the bytes it passes over or reads alone as ranges.
template <class Triggers, class Counter = NoCounter>
class ScanState {
public:
    ScanState(std::span<const std::uint8_t> data, const Triggers& triggers, Counter counter = {},
              FeatureSink* sink = nullptr)
        : data_(data.data()), size_(data.size()), triggers_(triggers), counter_(counter), sink_(sink) {}

    BandFilters run() {
        if (size_ <= WINDOW_SIZE) {
            counter_.count_range(data_, 0, size_);
            return filters_;
        }
        std::uint64_t h = 0;
        // While the first 64 bytes go in, the byte leaving is one of the
        // initial zeros, whose raw entry the plain hash XORs in.
        for (std::size_t i = 0; i < WINDOW_SIZE; ++i) {
            h = std::rotl(h, 1) ^ BUZHASH_TABLE[0] ^ NORMALIZED_TABLE[data_[i]];
        }
        counter_.count_range(data_, 0, WINDOW_SIZE);
        // Held in locals, which the compiler keeps in registers across the
        // loop: through the members it reloaded them at every step, as the
        // inserts write through this.
        const std::uint8_t* const data = data_;
        const std::size_t size = size_;
        const Triggers triggers = triggers_;
        std::size_t i = WINDOW_SIZE;
        while (i < size) {
            // The counter's blocks end at a stop; the scan alone never stops
            // before the end.
            const std::size_t stop = counter_.stop(i, size);
            // Two bytes a step: the second hash derives from the first, so the
            // loads and the trigger tests of both overlap. Each test is its
            // own rarely taken branch, which costs less than combining them.
            // A trigger leaves the loop, which makes no call: the compiler
            // then keeps the hash and the loop's other values in registers
            // instead of spilling them around calls it would make.
            for (; i + 1 < stop; i += 2) {
                const std::uint8_t in1 = data[i];
                const std::uint8_t in2 = data[i + 1];
                const std::uint64_t h1 = std::rotl(h, 1) ^ NORMALIZED_TABLE[data[i - WINDOW_SIZE]] ^ NORMALIZED_TABLE[in1];
                const std::uint64_t h2 =
                    std::rotl(h1, 1) ^ NORMALIZED_TABLE[data[i + 1 - WINDOW_SIZE]] ^ NORMALIZED_TABLE[in2];
                if (triggers.fine(h1)) [[unlikely]] break;
                if (triggers.fine(h2)) [[unlikely]] break;
                h = h2;
                counter_.count_pair(i, in1, in2);
            }
            if (i + 1 < stop) {
                // The pair at i holds a trigger.
                const std::uint64_t h1 =
                    std::rotl(h, 1) ^ NORMALIZED_TABLE[data[i - WINDOW_SIZE]] ^ NORMALIZED_TABLE[data[i]];
                const std::uint64_t h2 =
                    std::rotl(h1, 1) ^ NORMALIZED_TABLE[data[i + 1 - WINDOW_SIZE]] ^ NORMALIZED_TABLE[data[i + 1]];
                // The trigger that repeats an earlier window, if any (0: none,
                // as no window ends before index 64).
                std::size_t repeat_end = 0;
                if (triggers.fine(h1) && on_trigger(i, h1)) {
                    repeat_end = i;
                } else if (triggers.fine(h2) && on_trigger(i + 1, h2)) {
                    repeat_end = i + 1;
                }
                if (repeat_end != 0) {
                    const std::size_t resume = skip_repeats(repeat_end);
                    counter_.count_range(data, i, resume);
                    i = resume;
                    h = i < size ? window_hash(data, i - 1) : 0;
                } else {
                    h = h2;
                    counter_.count_pair(i, data[i], data[i + 1]);
                    i += 2;
                }
                continue;
            }
            // One byte before a stop: a repeat found there is not skipped,
            // which only costs speed (repeated windows are not inserted again).
            if (i + 1 == stop) {
                h = std::rotl(h, 1) ^ NORMALIZED_TABLE[data[i - WINDOW_SIZE]] ^ NORMALIZED_TABLE[data[i]];
                if (triggers.fine(h)) on_trigger(i, h);
                counter_.count_range(data, i, i + 1);
                ++i;
            }
        }
        flush();
        return filters_;
    }

private:
    // Recent triggers remembered to find repeated windows; a power of two so
    // that the slot is the hash's low bits.
    static constexpr std::size_t REPEAT_SLOTS = 64;
    // Windows hashed side by side in one batch.
    static constexpr std::size_t PENDING_WINDOWS = 16;

    // Handles the trigger at index end. Returns true when its window repeats
    // an earlier tested window at a distance the following bytes may keep
    // repeating (period_ is set), false after an ordinary insert.
    bool on_trigger(std::size_t end, std::uint64_t h) {
        Slot& slot = slots_[h % REPEAT_SLOTS];
        const bool repeat = slot.end != 0 && slot.hash == h && same_window(data_, slot.end, end);
        const std::size_t earlier = slot.end;
        slot = Slot{h, end};
        if (!repeat) {
            normalized_window(data_, end, pending_[pending_count_]);
            pending_coarse_[pending_count_] = triggers_.coarse(h);
            pending_hash_[pending_count_] = h;
            if (++pending_count_ == PENDING_WINDOWS) flush();
            return false;
        }
        period_ = end - earlier;
        return true;
    }

    // From index end on, every byte that equals the byte period_ earlier
    // extends a window equal to one period_ earlier, which was tested (it
    // lies at or after the repeat just found) and so is in the filters.
    // Returns the first index that breaks the repetition.
    std::size_t skip_repeats(std::size_t end) const noexcept {
        std::size_t i = end + 1;
        while (i < size_ && data_[i] == data_[i - period_]) ++i;
        return i;
    }

    // Windows are hashed in batches, several side by side; the order of
    // inserts never changes a filter.
    void flush() {
        std::array<WindowBits, PENDING_WINDOWS> bits;
        window_bits(pending_, pending_count_, bits.data());
        if (sink_ != nullptr) {
            sink_->add(std::span<const WindowBits>(bits.data(), pending_count_),
                       std::span<const std::uint64_t>(pending_hash_.data(), pending_count_));
        }
        for (std::size_t w = 0; w < pending_count_; ++w) {
            filters_.fine.set_bits(bits[w]);
            if (pending_coarse_[w]) filters_.coarse.set_bits(bits[w]);
        }
        pending_count_ = 0;
    }

    struct Slot {
        std::uint64_t hash = 0;
        std::size_t end = 0;  // 0: empty (no tested window ends before index 64)
    };

    const std::uint8_t* data_;
    std::size_t size_;
    Triggers triggers_;
    Counter counter_;
    FeatureSink* sink_;
    BandFilters filters_;
    std::array<Slot, REPEAT_SLOTS> slots_{};
    std::size_t period_ = 0;
    std::uint8_t pending_[PENDING_WINDOWS][WINDOW_SIZE];
    std::array<bool, PENDING_WINDOWS> pending_coarse_{};
    std::array<std::uint64_t, PENDING_WINDOWS> pending_hash_{};
    std::size_t pending_count_ = 0;
};

}  // namespace

BloomFilter scan_features(std::span<const std::uint8_t> data, std::uint64_t modulus) {
    const MultipleTest is_multiple(modulus == 0 ? 1 : modulus);
    if (is_multiple.modulus_is_odd()) return ScanState(data, OddModulusTriggers{is_multiple}).run().fine;
    return ScanState(data, ModulusTriggers{is_multiple}).run().fine;
}

BloomFilter scan_features_into(std::span<const std::uint8_t> data, std::uint64_t modulus, FeatureSink& sink) {
    const MultipleTest is_multiple(modulus == 0 ? 1 : modulus);
    if (is_multiple.modulus_is_odd()) {
        return ScanState(data, OddModulusTriggers{is_multiple}, NoCounter{}, &sink).run().fine;
    }
    return ScanState(data, ModulusTriggers{is_multiple}, NoCounter{}, &sink).run().fine;
}

BandFilters scan_band_features(std::span<const std::uint8_t> data, std::uint64_t modulus) {
    check(std::has_single_bit(modulus) && modulus < (std::uint64_t{1} << 63), "band modulus is not a power of two");
    return ScanState(data, BandTriggers{modulus - 1}).run();
}

BloomFilter scan_features_counting(std::span<const std::uint8_t> data, std::uint64_t modulus,
                                   EntropyCounter& counter) {
    const MultipleTest is_multiple(modulus == 0 ? 1 : modulus);
    if (is_multiple.modulus_is_odd()) {
        return ScanState<OddModulusTriggers, EntropyCounter&>(data, OddModulusTriggers{is_multiple}, counter).run().fine;
    }
    return ScanState<ModulusTriggers, EntropyCounter&>(data, ModulusTriggers{is_multiple}, counter).run().fine;
}

BandFilters scan_band_features_counting(std::span<const std::uint8_t> data, std::uint64_t modulus,
                                        EntropyCounter& counter) {
    check(std::has_single_bit(modulus) && modulus < (std::uint64_t{1} << 63), "band modulus is not a power of two");
    return ScanState<BandTriggers, EntropyCounter&>(data, BandTriggers{modulus - 1}, counter).run();
}

}  // namespace quorvelin
