/*
 * Reads a file of tokens into a list of digests with scopes and tells which scope a presented
 * token has. read_file checks the file and loads its text, then hands it to parse, which keeps a
 * SHA-256 digest and a scope for each token and drops the text. scope_of hashes what a client
 * gives in the same way and compares digests. A problem in the file comes back as a reason, and
 * one bad line refuses the whole file.
 */
#include "serve/access.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "io/system_io.hpp"

namespace quorvelin::serve {
namespace {

// A file of tokens is short; a longer one is not one.
constexpr std::size_t MAX_TOKEN_FILE = 64 * 1024;
// The messages in parse spell this number out, so a change here has to be made there too.
constexpr std::size_t MIN_TOKEN = 16;

std::array<unsigned char, 32> digest_of(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    check(
        EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1 && size == digest.size(),
        "SHA-256 of a token");
    return digest;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

Expected<Tokens, std::string> Tokens::parse(std::string_view text) {
    Tokens tokens;
    std::size_t number = 0;
    while (!text.empty()) {
        // A last line without a newline gives npos, cut to the text's length here; the second min
        // keeps end + 1 from passing the end, which remove_prefix does not allow.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        ++number;
        // Goes before the blanks, since is_blank does not count a carriage return.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        // A line of one word keeps this scope, so "read" alone is taken as a token and refused as
        // too short.
        Scope scope = Scope::Write;
        std::string_view token = line;
        const auto blank = std::find_if(line.begin(), line.end(), is_blank);
        if (blank != line.end()) {
            const std::string_view word = line.substr(0, static_cast<std::size_t>(blank - line.begin()));
            if (word == "read") {
                scope = Scope::Read;
            } else if (word != "write") {
                return Unexpected{where + "a token and its scope are written \"read TOKEN\" or \"write TOKEN\""};
            }
            token = line.substr(word.size());
            while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
        }
        if (token.size() < MIN_TOKEN) return Unexpected{where + "a token has at least 16 characters"};
        // Also catches a third word: "read TOKEN more" leaves a blank inside the token.
        if (std::any_of(token.begin(), token.end(), [](char c) { return c <= ' ' || c == 127; })) {
            return Unexpected{where + "the token holds spaces or control characters"};
        }
        tokens.entries_.push_back({digest_of(token), scope});
    }
    if (tokens.entries_.empty()) return Unexpected{std::string("holds no token of at least 16 characters")};
    return tokens;
}

Expected<Tokens, std::string> Tokens::read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unexpected{system_reason("cannot open")};
    struct stat status {};
    std::string text;
    // Set in place of returning, so that each path below reaches the one close.
    std::string problem;
    if (::fstat(fd, &status) != 0) {
        problem = system_reason("cannot read");
    } else if (!S_ISREG(status.st_mode)) {
        problem = "not a regular file";
    } else if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // Shifts pick the octal digits: mode 0640 is shown as 640, refused for its group bit.
        problem = "others may read it or write it (mode " + std::to_string((status.st_mode >> 6) & 7) +
                  std::to_string((status.st_mode >> 3) & 7) + std::to_string(status.st_mode & 7) +
                  "); make it readable by its owner only (chmod 600)";
    } else if (static_cast<std::uint64_t>(status.st_size) > MAX_TOKEN_FILE) {
        problem = "longer than a file of tokens (over 64 KiB)";
    } else {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= MAX_TOKEN_FILE) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        // A read that fails midway refuses the file, so the part already read is not parsed.
        if (got < 0) problem = system_reason("cannot read");
    }
    ::close(fd);
    if (!problem.empty()) return Unexpected{problem};
    return parse(text);
}

std::optional<Scope> Tokens::scope_of(std::string_view given) const {
    const auto digest = digest_of(given);
    // Every entry is compared, with no early exit; several equal tokens of
    // different scopes give the wider.
    unsigned found = 0;
    unsigned writes = 0;
    for (const Entry& entry : entries_) {
        const unsigned same = CRYPTO_memcmp(digest.data(), entry.digest.data(), digest.size()) == 0 ? 1U : 0U;
        found |= same;
        // Uses & rather than && to avoid branching on a match. For a token listed as read, then
        // write, writes goes from 0 to 1 and the answer is Write.
        writes |= same & (entry.scope == Scope::Write ? 1U : 0U);
    }
    if (found == 0) return std::nullopt;
    return writes != 0 ? Scope::Write : Scope::Read;
}

}  // namespace quorvelin::serve
