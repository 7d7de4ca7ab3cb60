#pragma once

#include <cstdint>
#include <string>

#include "driver/engine.hpp"
#include "store/record.hpp"

namespace httplib {
class ContentReader;
struct Request;
}  // namespace httplib

namespace quorvelin::serve {

// A request that cannot be answered: its status and the reason, sent as
// {"error": reason}.
struct Refusal {
    int status;
    std::string reason;
};

// Room for the framing of a multipart body (boundaries, part heads, small
// fields) beside a file of the largest size taken.
inline constexpr std::uint64_t MULTIPART_FRAMING = std::uint64_t{64} << 10;

// A file as it arrived and its banded fingerprint.
struct Upload {
    Record record;
    // The name the client gave the file (the file name of its multipart
    // part); empty when it sent the bytes alone.
    std::string file_name;
    // The SHA-256 of its bytes, in lowercase hexadecimal.
    std::string sha256;
};

// The file a request carries, as the common clients send one: its bytes
// with their length (fingerprinted as they arrive), its bytes in chunks, or
// the file part of a multipart/form-data body (the first part with a file
// name, or else the part named "file"); the last two are held in memory up
// to 1 MiB and in an unnamed temporary file beyond, since a fingerprint
// needs the length before the first byte. A file over max_body bytes is
// refused with 413, a malformed body with 400. The record is named name, or
// the part's file name when name is empty and there is one, or fallback.
Expected<Upload, Refusal> read_upload(const httplib::Request& request, const httplib::ContentReader& reader,
                                      std::uint64_t max_body, const std::string& name, const std::string& fallback);

}  // namespace quorvelin::serve
