/*
 * Turns a request body into a named record with its fingerprint and SHA-256, by one of three paths
 * chosen from the headers. A body with a Content-Length streams straight into the fingerprint and
 * the digest. Chunked and multipart bodies go through a Spool first, because a fingerprint stream
 * is given its total length when it is made, and are then replayed from memory or from the file. A
 * callback that returns false stops the reading, and on the spooled paths the cause it left is
 * looked at before the reader's own result.
 */
#include "serve/upload.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>

#include "io/system_io.hpp"
#include "store/text_store.hpp"

namespace quorvelin::serve {
namespace {

// A body of unknown length is held in memory up to this many bytes, and in
// a temporary file past them.
constexpr std::size_t SPOOL_MEMORY = std::size_t{1} << 20;
// Spooled files are read back in pieces of this size, so a large upload does not return to memory
// whole.
constexpr std::size_t READ_BACK_PIECE = std::size_t{1} << 20;

Unexpected<Refusal> refuse(int status, std::string reason) {
    return Unexpected{Refusal{status, std::move(reason)}};
}

std::string over_limit(std::uint64_t max_body) {
    return "the file is over the limit of " + std::to_string(max_body) + " bytes (--max-body)";
}

// The SHA-256 of bytes given piece by piece.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        check(context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1, "SHA-256 of an upload");
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    // The context is owned through a raw pointer, so a copy would free it twice.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size) {
        check(EVP_DigestUpdate(context_, data, size) == 1, "SHA-256 of an upload");
    }
    // Finishes the digest, so it is called once, after the last update: OpenSSL takes no more data
    // in a finished context until it is initialised again. Each byte gives its high four bits,
    // then its low four, so 0xAF becomes "af".
    std::string hex() {
        std::array<unsigned char, 32> digest{};
        unsigned size = 0;
        check(EVP_DigestFinal_ex(context_, digest.data(), &size) == 1 && size == digest.size(), "SHA-256 of an upload");
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string text;
        for (const unsigned char byte : digest) {
            text.push_back(DIGITS[byte >> 4]);
            text.push_back(DIGITS[byte & 15]);
        }
        return text;
    }

private:
    EVP_MD_CTX* context_;
};

// Ends the stream and makes a record of its serialized fingerprint, so the stream must have had
// all its bytes by now. Failures here are answered with 500, since the body itself has already
// arrived.
Expected<Record, Refusal> record_of_stream(FingerprintStream& stream, std::string name) {
    const auto bytes = stream.finish();
    if (!bytes) return refuse(500, "the body could not be fingerprinted");
    auto record = record_of_serialized(*bytes, std::move(name));
    if (!record) return refuse(500, record.error());
    return std::move(record).value();
}

// The bytes of a file whose length is known only at its end: in memory,
// then in an unnamed temporary file, at most limit of them.
class Spool {
public:
    explicit Spool(std::uint64_t limit) : limit_(limit) {}
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // False once the bytes pass the limit or cannot be kept; why is told by
    // refusal().
    bool append(const char* data, std::size_t size) {
        // Tested before anything is kept, so the bytes in memory or on disk never pass limit_; a
        // file of exactly limit_ bytes is still taken.
        if (size_ + size > limit_) {
            problem_ = Refusal{413, over_limit(limit_)};
            return false;
        }
        size_ += size;
        // Once the file is open every piece goes there, however small: memory_ is empty by then,
        // and testing its size alone would split the bytes between the two places.
        if (fd_ < 0 && memory_.size() + size <= SPOOL_MEMORY) {
            memory_.append(data, size);
            return true;
        }
        // The first piece that does not fit moves what memory holds into the file ahead of itself,
        // which keeps the order of arrival. With 1,000,000 bytes held, a piece of 60,000 would
        // pass 1,048,576 and leads here.
        if (fd_ < 0) {
            const std::string folder = temporary_folder();
            auto file = unnamed_temporary_file(folder);
            if (!file) {
                problem_ = Refusal{500, "no temporary file for the upload in " + folder + ": " + file.error()};
                return false;
            }
            // Stored before the write, so that the destructor closes it when the write fails.
            fd_ = file.value();
            if (!write_all(fd_, reinterpret_cast<const std::uint8_t*>(memory_.data()), memory_.size())) {
                problem_ = Refusal{500, system_reason("cannot write the upload's temporary file")};
                return false;
            }
            memory_.clear();
            // clear() alone would keep the capacity, up to 1 MiB or more for the rest of the
            // upload.
            memory_.shrink_to_fit();
        }
        if (!write_all(fd_, reinterpret_cast<const std::uint8_t*>(data), size)) {
            problem_ = Refusal{500, system_reason("cannot write the upload's temporary file")};
            return false;
        }
        return true;
    }

    const std::optional<Refusal>& refusal() const noexcept { return problem_; }
    std::uint64_t size() const noexcept { return size_; }

    // Feeds the kept bytes, in order, to a new fingerprint stream and to the caller's digest. Call
    // it only when refusal() is empty: a failed write leaves size_ counting bytes that were not
    // kept.
    Expected<Record, Refusal> fingerprint(std::string name, Sha256& digest) const {
        if (size_ == 0) return refuse(400, "empty file: an empty input has no fingerprint");
        FingerprintStream stream(size_, HashConfig{}, FingerprintStream::Kind::Banded);
        if (fd_ < 0) {
            stream.update({reinterpret_cast<const std::uint8_t*>(memory_.data()), memory_.size()});
            digest.update(memory_.data(), memory_.size());
            return record_of_stream(stream, std::move(name));
        }
        std::vector<std::uint8_t> piece(READ_BACK_PIECE);
        std::uint64_t offset = 0;
        while (offset < size_) {
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size_ - offset));
            // pread may return fewer bytes than asked for, so the offset moves by what came. A
            // return of 0 before size_ is reached has to be refused, or the loop would not end.
            const ssize_t got = ::pread(fd_, piece.data(), wanted, static_cast<off_t>(offset));
            if (got <= 0) return refuse(500, system_reason("cannot read the upload's temporary file"));
            stream.update({piece.data(), static_cast<std::size_t>(got)});
            digest.update(piece.data(), static_cast<std::size_t>(got));
            offset += static_cast<std::uint64_t>(got);
        }
        return record_of_stream(stream, std::move(name));
    }

private:
    std::uint64_t limit_;
    std::uint64_t size_ = 0;
    std::string memory_;
    // -1 while the bytes are in memory; both append() and fingerprint() go by it to know where
    // they are.
    int fd_ = -1;
    std::optional<Refusal> problem_;
};

// The bytes of a body with its length, fingerprinted as they arrive.
Expected<Upload, Refusal> read_with_length(const httplib::Request& request, const httplib::ContentReader& reader,
                                           std::uint64_t max_body, std::string name) {
    const std::string length_text = request.get_header_value("Content-Length");
    std::uint64_t length = 0;
    // The whole text has to be one number: "12a" stops from_chars early, and an empty text or a
    // value past 64 bits sets its error.
    const auto [end, error] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (error != std::errc() || end != length_text.data() + length_text.size()) {
        return refuse(400, "malformed Content-Length");
    }
    // Refused on the header alone, before any of the body is read.
    if (length > max_body) return refuse(413, "the body is over the limit of " + std::to_string(max_body) + " bytes");
    if (length == 0) return refuse(400, "empty body: an empty input has no fingerprint");
    FingerprintStream stream(length, HashConfig{}, FingerprintStream::Kind::Banded);
    Sha256 digest;
    // Each piece goes to both consumers as it arrives, so the body is not collected here. A false
    // from the stream ends the reading.
    const bool read = reader([&](const char* data, std::size_t size) {
        digest.update(data, size);
        return stream.update({reinterpret_cast<const std::uint8_t*>(data), size});
    });
    // The stream was made for exactly length bytes, so a shorter body must not get as far as
    // finish().
    if (!read || stream.received() != length) return refuse(400, "the body ended before its length");
    auto record = record_of_stream(stream, std::move(name));
    if (!record) return Unexpected{record.error()};
    return Upload{std::move(record).value(), {}, digest.hex()};
}

// The bytes of a body sent in chunks.
Expected<Upload, Refusal> read_chunked(const httplib::ContentReader& reader, std::uint64_t max_body, std::string name) {
    Spool spool(max_body);
    const bool read = reader([&](const char* data, std::size_t size) { return spool.append(data, size); });
    // Looked at before read, which is false too when append() refuses: the other order would
    // answer an oversized body with 400 instead of 413.
    if (spool.refusal()) return Unexpected{*spool.refusal()};
    if (!read) return refuse(400, "the chunked body is malformed or ended early");
    Sha256 digest;
    auto record = spool.fingerprint(std::move(name), digest);
    if (!record) return Unexpected{record.error()};
    return Upload{std::move(record).value(), {}, digest.hex()};
}

// The file part of a multipart/form-data body; the other parts (fields)
// are read and dropped.
Expected<Upload, Refusal> read_multipart(const httplib::Request& request, const httplib::ContentReader& reader,
                                         std::uint64_t max_body, const std::string& name, const std::string& fallback) {
    const std::string& type = request.get_header_value("Content-Type");
    if (type.find("boundary=") == std::string::npos || type.ends_with("boundary=")) {
        return refuse(400,
                      "a multipart/form-data body needs its boundary (Content-Type: multipart/form-data; "
                      "boundary=...)");
    }
    // This only refuses early. The header counts the framing as well, so it may exceed the file
    // limit by 64 KiB. A length that does not parse stays 0 and passes here; the spool still
    // counts the file's real bytes.
    if (request.has_header("Content-Length")) {
        const std::string length_text = request.get_header_value("Content-Length");
        std::uint64_t length = 0;
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
        if (length > max_body + MULTIPART_FRAMING) return refuse(413, over_limit(max_body));
    }
    Spool spool(max_body);
    enum class Part { None, File, Field };
    // The reader calls the first callback at the head of a part and the second with its content,
    // so this tells the second which kind of part its bytes belong to.
    Part part = Part::None;
    bool file_seen = false;
    std::string file_name;
    std::optional<Refusal> problem;
    std::uint64_t field_bytes = 0;
    const bool read = reader(
        [&](const httplib::MultipartFormData& head) {
            // A part with a file name counts as the file under any field name, and one named
            // "file" counts even without a file name.
            const bool is_file = !head.filename.empty() || head.name == "file";
            if (is_file && file_seen) {
                problem = Refusal{400, "more than one file part: send one file per request"};
                return false;
            }
            part = is_file ? Part::File : Part::Field;
            if (is_file) {
                file_seen = true;
                file_name = head.filename;
            }
            return true;
        },
        [&](const char* data, std::size_t size) {
            if (part == Part::File) return spool.append(data, size);
            // Summed over all the fields, so many small ones reach the bound just as one large one
            // does.
            field_bytes += size;
            if (field_bytes > MULTIPART_FRAMING) {
                problem =
                    Refusal{413, "the fields beside the file are over " + std::to_string(MULTIPART_FRAMING) + " bytes"};
                return false;
            }
            return true;
        });
    // A refusal from either callback also makes read false, so both causes are reported before the
    // general message for a malformed body.
    if (problem) return Unexpected{*problem};
    if (spool.refusal()) return Unexpected{*spool.refusal()};
    if (!read) return refuse(400, "malformed multipart/form-data body (a boundary missing, or the body cut short)");
    if (!file_seen)
        return refuse(400, "no file in the multipart/form-data body (a part with a filename, or named \"file\")");
    // This is a copy even when the part's own name is chosen, because file_name is moved into the
    // result below.
    std::string record_name = !name.empty() ? name : !file_name.empty() ? file_name : fallback;
    Sha256 digest;
    auto record = spool.fingerprint(std::move(record_name), digest);
    if (!record) return Unexpected{record.error()};
    return Upload{std::move(record).value(), std::move(file_name), digest.hex()};
}

}  // namespace

Expected<Upload, Refusal> read_upload(const httplib::Request& request, const httplib::ContentReader& reader,
                                      std::uint64_t max_body, const std::string& name, const std::string& fallback) {
    // The library parses a body as multipart exactly when this holds.
    if (request.is_multipart_form_data()) {
        return read_multipart(request, reader, max_body, name, fallback);
    }
    const std::string record_name = name.empty() ? fallback : name;
    // Tested before Content-Length, so a request with both headers is spooled and its stated
    // length is not relied on.
    if (request.has_header("Transfer-Encoding")) return read_chunked(reader, max_body, record_name);
    if (!request.has_header("Content-Length")) return refuse(400, "empty body: an empty input has no fingerprint");
    return read_with_length(request, reader, max_body, record_name);
}

}  // namespace quorvelin::serve
