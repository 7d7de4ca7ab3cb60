/*
 * Turns raw file name bytes into printable text and back. Escaping walks the bytes once and copies
 * a multi-byte character whole only after utf8_sequence has accepted it. Unescaping undoes the
 * escapes and passes other bytes through unchecked, so several texts can give one name: \x41 and A
 * both decode to A.
 */
#include "io/path_text.hpp"

#include <cstdint>

namespace quorvelin {
namespace {

// Length of the valid UTF-8 sequence at the start of text, or 0.
std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint32_t code = 0;
    // C0 and C1 could only begin overlong two-byte forms; leaving them out here is why the
    // overlong test below covers just lengths 3 and 4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        // For E2 82 AC the code goes from 2 to 0x82 to 0x20AC.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) return 0;
    return length;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string escape_path(std::string_view raw) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<std::uint8_t>(raw[i]);
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else if (const std::size_t length = c >= 0x80 ? utf8_sequence(raw.substr(i)) : 0; length > 0) {
            text.append(raw.substr(i, length));
            i += length;
            continue;
        } else {
            // Only this one byte is escaped and the next is examined afresh: C3 followed by A
            // becomes \xc3A, which decodes correctly because unescape_path takes exactly two
            // digits.
            text += "\\x";
            text += DIGITS[c >> 4];
            text += DIGITS[c & 15];
        }
        ++i;
    }
    return text;
}

std::optional<std::string> unescape_path(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            raw += text[i];
            continue;
        }
        // A lone backslash at the end has nothing to escape.
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\': raw += '\\'; break;
            case 'n': raw += '\n'; break;
            case 't': raw += '\t'; break;
            case 'r': raw += '\r'; break;
            case 'x': {
                // i stands on the x, so both digits must lie before the end: \x4 has size 3 and i
                // is 1, and 3 >= 3 rejects it.
                if (i + 2 >= text.size()) return std::nullopt;
                const int high = hex_value(text[i + 1]);
                const int low = hex_value(text[i + 2]);
                if (high < 0 || low < 0) return std::nullopt;
                raw += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default: return std::nullopt;
        }
    }
    return raw;
}

}  // namespace quorvelin
