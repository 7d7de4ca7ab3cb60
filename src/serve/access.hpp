#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/engine.hpp"

namespace quorvelin::serve {

// What a token lets a client do: read (search, hash, compare, read records
// and statistics) or also write (add records).
enum class Scope : std::uint8_t { Read, Write };

// The bearer tokens a server takes, each with its scope. Read from a file
// only its owner can read: one token a line, as "TOKEN" (a write token, the
// form of a file with a single token), "write TOKEN" or "read TOKEN"; blank
// lines and lines starting with # are passed over.
class Tokens {
public:
    static Expected<Tokens, std::string> read_file(const std::string& path);
    // The same from the text of such a file.
    static Expected<Tokens, std::string> parse(std::string_view text);

    // The scope of the token given, or nothing when it is none of them. Every
    // token is compared, each through its SHA-256 digest in constant time, so
    // that the time taken tells nothing of the tokens, their number or their
    // lengths.
    std::optional<Scope> scope_of(std::string_view given) const;

    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::array<unsigned char, 32> digest;
        Scope scope;
    };
    std::vector<Entry> entries_;
};

}  // namespace quorvelin::serve
