#pragma once

#include <cstddef>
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

// True when the file open at fd lies in a file system whose sizes are only
// the kernel's guess (/proc reports 0, /sys a page for a line of text):
// such a file is read to its end whatever its size says.
bool size_is_a_hint(int fd) noexcept;

// The most bytes of a file whose size is a hint that are fingerprinted:
// such a file is held in memory to learn its length.
inline constexpr std::size_t HINTED_FILE_LIMIT = std::size_t{64} << 20;

// The serialised fingerprint of a regular file, read in pieces: memory
// stays the same whatever its size, and the bytes equal those of
// generate_fingerprint (or generate_banded) of its content. A file that
// grows or shrinks while it is read has none. A file whose size is a hint
// (size_is_a_hint, or a size of 0) is read to its end first, up to
// HINTED_FILE_LIMIT bytes.
Expected<std::vector<std::uint8_t>, FileError> fingerprint_file(const char* path, const HashConfig& config,
                                                                FingerprintStream::Kind kind);

}  // namespace quorvelin
