#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "driver/fingerprint_stream.hpp"
#include "utils/expected.hpp"

namespace quorvelin {

// A fingerprint of an input whose length is known only once it ends (a
// socket, a decompressor, a carved stream). A fingerprint depends on the
// total length (the modulus, the entropy blocks), so the bytes are kept until
// the end: in memory up to a bound, then all of them in an unnamed temporary
// file, which vanishes with the stream. finish() then fingerprints them as a
// FingerprintStream of that length would, so the bytes are exactly those of
// the one-call generation. Memory stays within the bound plus one read
// buffer; the disk holds the whole input once it is past the bound.
class HeldStream {
public:
    // The bound when none is given, and the pieces read back from a spill.
    static constexpr std::uint64_t DEFAULT_MEMORY_LIMIT = std::uint64_t{64} << 20;
    static constexpr std::size_t READ_BACK_SIZE = std::size_t{1} << 20;

    // spill_folder empty: $TMPDIR, or /tmp; memory_limit 0: the default.
    HeldStream(const HashConfig& config, FingerprintStream::Kind kind, std::string spill_folder,
               std::uint64_t memory_limit);
    ~HeldStream();
    HeldStream(const HeldStream&) = delete;
    HeldStream& operator=(const HeldStream&) = delete;

    // Keeps the next piece. The reason, with errno set, when it could not be
    // kept (the spill folder unwritable or full); the stream is then spent.
    Expected<std::monostate, std::string> update(std::span<const std::uint8_t> piece);

    // The serialised fingerprint of everything kept, with the diagnostic
    // lines the one-call generation writes; the reason when the stream is
    // spent, the input empty (an empty input has no fingerprint) or the
    // spill could not be read back. whole, when given, is called first with
    // every byte kept, in one span (a spill is mapped for it): for work that
    // needs the whole input at once.
    Expected<std::vector<std::uint8_t>, std::string> finish(
        const std::function<void(std::span<const std::uint8_t>)>& whole = {});

    // A stream holding the same bytes, to be fed and finished apart (its
    // own spill file, when this one has one).
    Expected<std::unique_ptr<HeldStream>, std::string> copy() const;

    std::uint64_t received() const noexcept { return received_; }
    // Finished, or failed to keep a piece: it gives no fingerprint.
    bool spent() const noexcept { return spent_; }
    bool spilled() const noexcept { return spill_fd_ >= 0; }

private:
    Expected<std::monostate, std::string> spill();
    Expected<std::monostate, std::string> failed(const std::string& what);

    HashConfig config_;
    FingerprintStream::Kind kind_;
    std::string spill_folder_;
    std::uint64_t memory_limit_;
    std::vector<std::uint8_t> memory_;
    int spill_fd_ = -1;
    std::uint64_t received_ = 0;
    bool spent_ = false;
};

}  // namespace quorvelin
