/*
 * Turns records into lines of text and back. parse_stored_text splits a text into lines and hands
 * each to parse_stored_line, which separates tag, base64 and path; format_stored_line writes the
 * same layout. Plain and banded fingerprints, from a line or from bare bytes, are decoded by
 * record_of, while a line with a code fingerprint has its two decoded in parse_stored_line itself.
 * Failures come back as a reason in words, without a line number, which parse_stored_text adds.
 */
#include "store/text_store.hpp"

#include "store/base64.hpp"
#include "io/path_text.hpp"

namespace quorvelin {
namespace {

using LineResult = Expected<Record, std::string>;

LineResult refused(std::string reason) {
    return Unexpected{std::move(reason)};
}

// The fingerprint of a line, decoded and checked for its tag.
Expected<Record, std::string> record_of(std::string_view tag, std::span<const std::uint8_t> bytes,
                                        std::string path) {
    // The size the decoded value serializes to is compared with the bytes given, so a valid
    // fingerprint with something after it is refused. In the plain case below, 70 bytes where 68
    // are needed are reported as 2 bytes after its end.
    if (tag == BANDED_TAG) {
        auto banded = deserialize_banded(bytes.data(), bytes.size());
        if (!banded) return refused("banded fingerprint does not decode: " + banded.error().text());
        if (bytes.size() != banded_serialized_size(*banded)) return refused("fingerprint has bytes after its end");
        return Record(std::move(path), std::move(banded).value());
    }
    auto plain = deserialize(bytes.data(), bytes.size());
    if (!plain) return refused("fingerprint does not decode: " + plain.error().text());
    if (bytes.size() != serialized_size(*plain)) {
        return refused("fingerprint has " + std::to_string(bytes.size() - serialized_size(*plain)) +
                       " bytes after its end");
    }
    if (!plausible_profile_size(plain->entropy.size())) {
        return refused("entropy profile of " + std::to_string(plain->entropy.size()) +
                       " bytes, longer than any input gives");
    }
    return Record(std::move(path), std::move(plain).value());
}

}  // namespace

Expected<Record, std::string> decode_record(std::span<const std::uint8_t> bytes, std::string path) {
    // The first byte alone picks the decoder. Empty input counts as plain, and the size test keeps
    // bytes[0] from being read then.
    const bool banded = !bytes.empty() && bytes[0] == BANDED_MAGIC;
    return record_of(banded ? BANDED_TAG : PLAIN_TAG, bytes, std::move(path));
}

std::string format_stored_line(const RecordView& record) {
    // code is tested first, since such a record needs the tag that announces a second fingerprint.
    // The line has no newline at its end; the caller adds it.
    std::string line(record.code ? CODE_TAG : record.banded() ? BANDED_TAG : PLAIN_TAG);
    line += ' ';
    line += encode_base64(serialized(record));
    if (record.code) {
        line += ' ';
        line += encode_base64(serialized_code(record));
    }
    line += ' ';
    line += escape_path(record.path);
    return line;
}

Expected<Record, std::string> parse_stored_line(std::string_view line) {
    // Lets files with Windows line ends through; otherwise the carriage return would become part
    // of the path.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find(' ');
    const std::string_view tag = line.substr(0, first);
    if (first == std::string_view::npos || (tag != BANDED_TAG && tag != PLAIN_TAG && tag != CODE_TAG)) {
        return refused("not a stored fingerprint (expected '" + std::string(BANDED_TAG) + " FINGERPRINT PATH')");
    }
    // With a tag of 3 characters and 8 of base64, first is 3 and second is 12: the fingerprint is
    // the 8 characters from 4, and the path starts at 13. The path is the whole rest of the line,
    // so spaces in it do not split it.
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return refused("no path after the fingerprint");
    const auto bytes = decode_base64(line.substr(first + 1, second - first - 1));
    if (!bytes) return refused("fingerprint is not valid base64");
    std::size_t path_start = second + 1;
    std::optional<std::vector<std::uint8_t>> code_bytes;
    if (tag == CODE_TAG) {
        const std::size_t third = line.find(' ', second + 1);
        if (third == std::string_view::npos) return refused("no path after the code fingerprint");
        code_bytes = decode_base64(line.substr(second + 1, third - second - 1));
        if (!code_bytes) return refused("code fingerprint is not valid base64");
        path_start = third + 1;
    }
    auto path = unescape_path(line.substr(path_start));
    // A null result is a malformed escape, a present but empty one an empty path. This comes
    // before the fingerprint is decoded, so a line with both faults is reported for its path.
    if (!path || path->empty()) return refused(path ? "empty path" : "malformed escape in the path");
    if (tag != CODE_TAG) return record_of(tag, *bytes, std::move(*path));
    // With a code tag both fingerprints have to be banded, and each is checked for trailing bytes
    // with its own message, so that the reader knows which one is bad.
    auto content = deserialize_banded(bytes->data(), bytes->size());
    if (!content) return refused("banded fingerprint does not decode: " + content.error().text());
    if (bytes->size() != banded_serialized_size(*content)) return refused("fingerprint has bytes after its end");
    auto code = deserialize_banded(code_bytes->data(), code_bytes->size());
    if (!code) return refused("code fingerprint does not decode: " + code.error().text());
    if (code_bytes->size() != banded_serialized_size(*code)) return refused("code fingerprint has bytes after its end");
    return Record(std::move(*path), std::move(content).value(), std::move(code).value());
}

Expected<Record, std::string> record_of_serialized(std::span<const std::uint8_t> bytes, std::string path) {
    // Has to come first, as front() below is undefined on an empty span.
    if (bytes.empty()) return refused("empty fingerprint");
    const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    return record_of(bytes.front() == BANDED_MAGIC ? BANDED_TAG : PLAIN_TAG, copy, std::move(path));
}

Expected<Record, std::string> record_of_base64(std::string_view text, std::string path) {
    const auto bytes = decode_base64(text);
    if (!bytes) return refused("fingerprint is not valid base64");
    return record_of_serialized(*bytes, std::move(path));
}

bool looks_stored(std::string_view text) {
    for (const std::string_view tag : {BANDED_TAG, PLAIN_TAG, CODE_TAG}) {
        // The strict size test keeps text[tag.size()] in range, and the space stops a longer word
        // that begins with a tag from matching. Only the very start counts: a text that opens with
        // a blank line gives false, although parse_stored_text would skip that line.
        if (text.size() > tag.size() && text.substr(0, tag.size()) == tag && text[tag.size()] == ' ') return true;
    }
    return false;
}

// Records and problems are handed over in line order as they are met, so with stop_at_problem the
// records before the first problem have already been delivered.
void parse_stored_text(std::string_view text, const std::function<void(Record&&)>& on_record,
                       const std::function<void(std::size_t line, const std::string& reason)>& on_problem,
                       bool stop_at_problem) {
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed, since find then gives npos and line takes
        // all that is left. A newline at the very end leaves text empty and adds no further line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line == "\r") continue;
        auto parsed = parse_stored_line(line);
        if (parsed) {
            on_record(std::move(parsed).value());
        } else {
            on_problem(number, parsed.error());
            if (stop_at_problem) return;
        }
    }
}

}  // namespace quorvelin
