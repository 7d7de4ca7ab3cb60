/*
 * Collects pieces of an input until its end, then replays them through a FingerprintStream built
 * for the total. Bytes live in one place at a time: memory_ while spill_fd_ is negative, the spill
 * file from then on, with received_ as both the total and the next write offset. update appends
 * and may move everything to the file once; finish consumes the stream, while copy reads it
 * without changing it. A failed update or any finish sets spent_, after which all three calls
 * refuse.
 */
#include "driver/held_stream.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/mman.h>
#include <unistd.h>

#include "utils/descriptor.hpp"
#include "utils/temporary_file.hpp"

namespace quorvelin {

HeldStream::HeldStream(const HashConfig& config, FingerprintStream::Kind kind, std::string spill_folder,
                       std::uint64_t memory_limit)
    : config_(config),
      kind_(kind),
      spill_folder_(spill_folder.empty() ? temporary_folder() : std::move(spill_folder)),
      memory_limit_(memory_limit == 0 ? DEFAULT_MEMORY_LIMIT : memory_limit) {}

HeldStream::~HeldStream() {
    if (spill_fd_ >= 0) ::close(spill_fd_);
}

// Releases both the memory and the file, since a stream with a lost piece can't be finished. errno
// is saved first because close may overwrite it, then restored for the caller and used for the
// message.
Expected<std::monostate, std::string> HeldStream::failed(const std::string& what) {
    const int error = errno;
    spent_ = true;
    std::vector<std::uint8_t>().swap(memory_);
    if (spill_fd_ >= 0) ::close(spill_fd_);
    spill_fd_ = -1;
    errno = error;
    return Unexpected{what + ": " + std::strerror(error)};
}

// Memory is released only after the whole of it is written at offset 0. At this point received_
// equals memory_.size(), so the next piece written at received_ follows on without a gap.
Expected<std::monostate, std::string> HeldStream::spill() {
    spill_fd_ = open_unnamed_file(spill_folder_);
    if (spill_fd_ < 0) return failed("cannot make a temporary file in " + spill_folder_);
    std::size_t written = 0;
    if (!write_all_at(spill_fd_, memory_.data(), memory_.size(), 0, written)) {
        return failed("cannot write a temporary file in " + spill_folder_);
    }
    std::vector<std::uint8_t>().swap(memory_);
    return std::monostate{};
}

Expected<std::monostate, std::string> HeldStream::update(std::span<const std::uint8_t> piece) {
    if (spent_) {
        errno = EINVAL;
        return Unexpected{std::string("the stream was finished or failed before")};
    }
    if (piece.empty()) return std::monostate{};
    // Memory never holds more than the limit, so the subtraction can't wrap. With a limit of 10
    // and 6 bytes held, a piece of 4 stays in memory, while a piece of 5 spills the 6 and is then
    // written at offset 6.
    if (spill_fd_ < 0 && piece.size() > memory_limit_ - memory_.size()) {
        // Past the bound: every byte so far goes to the file, and the rest follows.
        if (auto moved = spill(); !moved) return moved;
    }
    if (spill_fd_ < 0) {
        memory_.insert(memory_.end(), piece.begin(), piece.end());
    } else {
        std::size_t written = 0;
        if (!write_all_at(spill_fd_, piece.data(), piece.size(), received_, written)) {
            return failed("cannot write a temporary file in " + spill_folder_);
        }
    }
    received_ += piece.size();
    return std::monostate{};
}

Expected<std::vector<std::uint8_t>, std::string> HeldStream::finish(
    const std::function<void(std::span<const std::uint8_t>)>& whole) {
    if (spent_) return Unexpected{std::string("the stream was finished or failed before")};
    // Set before any work, so a finish that fails later can't be retried either.
    spent_ = true;
    if (received_ == 0) return Unexpected{std::string("an empty input has no fingerprint")};
    if (whole && spill_fd_ < 0) whole(memory_);
    if (whole && spill_fd_ >= 0) {
        void* mapped = ::mmap(nullptr, received_, PROT_READ, MAP_PRIVATE, spill_fd_, 0);
        if (mapped == MAP_FAILED) {
            return Unexpected{std::string("cannot map the temporary file: ") + std::strerror(errno)};
        }
        whole({static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(received_)});
        ::munmap(mapped, received_);
    }
    FingerprintStream stream(received_, config_, kind_);
    if (spill_fd_ < 0) {
        stream.update(memory_);
        std::vector<std::uint8_t>().swap(memory_);
    } else {
        std::vector<std::uint8_t> piece(READ_BACK_SIZE);
        for (std::uint64_t at = 0; at < received_;) {
            const ssize_t got = ::pread(spill_fd_, piece.data(), piece.size(), static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // End of file before received_ bytes sets no errno, so EIO gives the message a
                // reason.
                if (got == 0) errno = EIO;
                return Unexpected{std::string("cannot read back the temporary file: ") + std::strerror(errno)};
            }
            stream.update({piece.data(), static_cast<std::size_t>(got)});
            at += static_cast<std::uint64_t>(got);
        }
        ::close(spill_fd_);
        spill_fd_ = -1;
    }
    auto bytes = stream.finish();
    check(bytes.has_value(), "a held stream gives every byte it kept");
    return std::move(bytes).value();
}

Expected<std::unique_ptr<HeldStream>, std::string> HeldStream::copy() const {
    if (spent_) return Unexpected{std::string("the stream was finished or failed before")};
    auto twin = std::make_unique<HeldStream>(config_, kind_, spill_folder_, memory_limit_);
    twin->received_ = received_;
    if (spill_fd_ < 0) {
        twin->memory_ = memory_;
        return twin;
    }
    // The twin needs its own file because both streams go on writing at their own received_. On a
    // failure below, its destructor closes that file and this stream stays usable.
    twin->spill_fd_ = open_unnamed_file(spill_folder_);
    if (twin->spill_fd_ < 0) {
        return Unexpected{"cannot make a temporary file in " + spill_folder_ + ": " + std::strerror(errno)};
    }
    std::vector<std::uint8_t> piece(READ_BACK_SIZE);
    for (std::uint64_t at = 0; at < received_;) {
        const ssize_t got = ::pread(spill_fd_, piece.data(), piece.size(), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        std::size_t written = 0;
        // The test of got comes first, so a negative count is never cast to a size.
        if (got <= 0 || !write_all_at(twin->spill_fd_, piece.data(), static_cast<std::size_t>(got), at, written)) {
            if (got == 0) errno = EIO;
            return Unexpected{"cannot copy the temporary file: " + std::string(std::strerror(errno))};
        }
        at += static_cast<std::uint64_t>(got);
    }
    return twin;
}

}  // namespace quorvelin
