#pragma once

#include <cstdint>
#include <vector>

#include "fingerprint_stream.hpp"
#include "utils/expected.hpp"

namespace quorvelin {

// Why a file has no fingerprint. errno_value is what the failing call set
// (open, fstat, read), 0 when no call failed.
struct FileError {
    enum class Kind : std::uint8_t { Unreadable, NotRegular, Empty, Changed };
    Kind kind;
    int errno_value = 0;
};

// The serialised fingerprint of a regular file, read in pieces: memory
// stays the same whatever its size, and the bytes equal those of
// generate_fingerprint (or generate_banded) of its content. A file that
// grows or shrinks while it is read has none.
Expected<std::vector<std::uint8_t>, FileError> fingerprint_file(const char* path, const HashConfig& config,
                                                                FingerprintStream::Kind kind);

}  // namespace quorvelin
