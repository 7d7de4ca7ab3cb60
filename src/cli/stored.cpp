/*
 * Writes and reads the one-line text form of a fingerprint and its path. parse_stored_line undoes
 * the steps of format_stored_line in turn and stops at the first that fails, with the reason in
 * error and ok still false.
 */
#include "stored.hpp"

#include "base64.hpp"
#include "path_text.hpp"

namespace quorvelin::cli {

std::string format_stored_line(std::string_view path, const Fingerprint& fingerprint) {
    std::string line(STORED_TAG);
    line += ' ';
    line += encode_base64(serialize(fingerprint));
    line += ' ';
    line += escape_path(path);
    return line;
}

ParsedLine parse_stored_line(std::string_view line) {
    ParsedLine parsed{false, {}, {}};
    // Otherwise the carriage return of a CRLF line end would become part of the path.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos || line.substr(0, first) != STORED_TAG) {
        parsed.error = "not a stored fingerprint (expected '" + std::string(STORED_TAG) + " FINGERPRINT PATH')";
        return parsed;
    }
    // Only the first two spaces separate fields; later ones belong to the path.
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        parsed.error = "no path after the fingerprint";
        return parsed;
    }
    const auto bytes = decode_base64(line.substr(first + 1, second - first - 1));
    if (!bytes) {
        parsed.error = "fingerprint is not valid base64";
        return parsed;
    }
    auto fingerprint = deserialize(bytes->data(), bytes->size());
    if (!fingerprint) {
        parsed.error = "fingerprint does not decode: " + fingerprint.error().text();
        return parsed;
    }
    // The fingerprint must use up all its bytes: 300 bytes for one that takes 296 are refused as
    // having 4 after its end.
    if (bytes->size() != serialized_size(*fingerprint)) {
        parsed.error =
            "fingerprint has " + std::to_string(bytes->size() - serialized_size(*fingerprint)) + " bytes after its end";
        return parsed;
    }
    auto path = unescape_path(line.substr(second + 1));
    if (!path || path->empty()) {
        parsed.error = path ? "empty path" : "malformed escape in the path";
        return parsed;
    }
    parsed.ok = true;
    parsed.record = StoredFingerprint{std::move(*path), std::move(fingerprint).value()};
    return parsed;
}

bool looks_stored(std::string_view text) {
    // The size must exceed the tag's, so that the character after the tag can be read. The rest of
    // the line is not checked here.
    return text.size() > STORED_TAG.size() && text.substr(0, STORED_TAG.size()) == STORED_TAG &&
           text[STORED_TAG.size()] == ' ';
}

}  // namespace quorvelin::cli
