#include "fingerprint_stream.hpp"

#include <algorithm>

#include "algo/buzhash.hpp"

namespace quorvelin {

FingerprintStream::FingerprintStream(std::uint64_t length, const HashConfig& config, Kind kind)
    : length_(length), config_(config), generation_(generation_of(length, config, kind == Kind::Banded)), entropy_(length) {
    buffer_.reserve(WINDOW_SIZE + CHUNK_SIZE);
}

bool FingerprintStream::update(std::span<const std::uint8_t> piece) {
    if (spent_ || piece.size() > length_ - received_) {
        spent_ = true;
        return false;
    }
    received_ += piece.size();
    entropy_.update(piece);
    while (!piece.empty()) {
        const std::size_t room = carried_ + CHUNK_SIZE - buffer_.size();
        const std::size_t taken = std::min(room, piece.size());
        buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(taken));
        piece = piece.subspan(taken);
        // A full buffer is scanned once more bytes follow it; the last one
        // waits for finish.
        if (buffer_.size() == carried_ + CHUNK_SIZE && (!piece.empty() || received_ < length_)) scan_buffer();
    }
    return true;
}

void FingerprintStream::scan_buffer() {
    filters_.merge(scan_piece(buffer_, generation_));
    // A chunk starts from a fresh state; a sequential piece continues after
    // the last 64 bytes, which the scan reads but does not test again.
    carried_ = generation_.parallel_path ? 0 : std::min(buffer_.size(), WINDOW_SIZE);
    std::copy(buffer_.end() - static_cast<std::ptrdiff_t>(carried_), buffer_.end(), buffer_.begin());
    buffer_.resize(carried_);
}

std::optional<std::vector<std::uint8_t>> FingerprintStream::finish() {
    if (spent_ || received_ != length_) return std::nullopt;
    spent_ = true;
    EntropyProfile profile = entropy_.finish();
    write_diagnostic_lines(length_, config_, generation_.banded);
    scan_buffer();
    if (!generation_.banded) return serialize(Fingerprint(filters_.fine, std::move(profile)));
    const BandedFingerprint banded{length_, band_of_length(length_), Fingerprint(filters_.fine, profile),
                                   Fingerprint(filters_.coarse, std::move(profile))};
    return serialize_banded(banded);
}

}  // namespace quorvelin
