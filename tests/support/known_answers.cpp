/*
 * Loads test records from a text file and turns their compact fields into bytes and numbers.
 * known_answers picks the lines of one kind and keeps their fields as strings, in the forms that
 * parse_u64, parse_list, from_hex and make_input decode. make_input cuts a recipe at '+' and each
 * part at ':', then appends the bytes of the parts in order. Text that does not parse throws
 * std::invalid_argument, while a file that cannot be opened or a short record throws
 * std::runtime_error.
 */
#include "known_answers.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvelin::testing {
namespace {

// Exactly 32 characters, so the mask byte & 31 reaches each one and cannot run past the end. The
// three spaces make a blank three times as likely as a given letter.
constexpr std::string_view TEXT_ALPHABET = "abcdefghijklmnopqrstuvwxyz   ,.\n";

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = text.find(separator, start);
        // For the last part stop is npos, and substr cuts the oversized count at the end of the
        // text. Empty parts are kept, so even empty text yields one part and make_input can read
        // args[0].
        parts.push_back(text.substr(start, stop - start));
        if (stop == std::string_view::npos) return parts;
        start = stop + 1;
    }
}

// The byte stream of splitmix64 from a seed, outputs little-endian.
void append_random(std::vector<std::uint8_t>& out, std::uint64_t seed, std::uint64_t length, std::uint64_t skip,
                   bool text) {
    std::uint64_t state = seed;
    std::uint64_t word = 0;
    const std::uint64_t end = skip + length;
    for (std::uint64_t j = 0; j < end; ++j) {
        if (j % 8 == 0) {
            state += 0x9e3779b97f4a7c15;
            word = state;
            word = (word ^ (word >> 30)) * 0xbf58476d1ce4e5b9;
            word = (word ^ (word >> 27)) * 0x94d049bb133111eb;
            word ^= word >> 31;
        }
        // Skipped bytes still step the generator, so a length of 1000 with a skip of 500 gives
        // bytes 500 to 1499 of the seed's stream.
        if (j < skip) continue;
        const auto byte = static_cast<std::uint8_t>(word >> (8 * (j % 8)));
        out.push_back(text ? static_cast<std::uint8_t>(TEXT_ALPHABET[byte & 31]) : byte);
    }
}

}  // namespace

std::uint64_t parse_u64(std::string_view text, int base) {
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops without an error at the first non-digit after a number, so "12x" would pass
    // as 12 but for the check on stop. Empty text and values over 64 bits come back as errors.
    if (error != std::errc() || stop != text.data() + text.size()) {
        throw std::invalid_argument("not a number: " + std::string(text));
    }
    return value;
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    if (hex == "-") return bytes;
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex: " + std::string(hex));
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(parse_u64(hex.substr(i, 2), 16)));
    }
    return bytes;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex += DIGITS[data[i] >> 4];
        hex += DIGITS[data[i] & 15];
    }
    return hex;
}

std::vector<unsigned> parse_list(std::string_view list) {
    std::vector<unsigned> values;
    if (list == "-") return values;
    for (auto item : split(list, ',')) values.push_back(static_cast<unsigned>(parse_u64(item)));
    return values;
}

std::vector<std::uint8_t> make_input(std::string_view recipe) {
    std::vector<std::uint8_t> out;
    if (recipe == "empty") return out;
    for (auto part : split(recipe, '+')) {
        const auto args = split(part, ':');
        const auto kind = args[0];
        if (kind == "fill" && args.size() == 3) {
            out.insert(out.end(), parse_u64(args[2]), static_cast<std::uint8_t>(parse_u64(args[1], 16)));
        } else if (kind == "ramp" && args.size() == 2) {
            const std::uint64_t n = parse_u64(args[1]);
            // The cast wraps after 255, so "ramp:1024" runs from 0 to 255 four times.
            for (std::uint64_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i));
        } else if (kind == "hex" && args.size() == 2) {
            const auto bytes = from_hex(args[1]);
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else if ((kind == "rand" || kind == "text") && (args.size() == 3 || args.size() == 4)) {
            append_random(out, parse_u64(args[1]), parse_u64(args[2]), args.size() == 4 ? parse_u64(args[3]) : 0,
                          kind == "text");
        } else {
            throw std::invalid_argument("bad input recipe: " + std::string(part));
        }
    }
    return out;
}

std::string known_answers_path() {
    return QUORVELIN_TEST_DATA_DIR "/known_answers.txt";
}

std::vector<KnownAnswer> known_answers(std::string_view kind, std::size_t fixed_fields) {
    std::ifstream file(known_answers_path());
    if (!file) throw std::runtime_error("cannot open " + known_answers_path());
    std::vector<KnownAnswer> records;
    std::string text;
    int line = 0;
    while (std::getline(file, text)) {
        ++line;
        std::istringstream words(text);
        std::string first;
        if (!(words >> first) || first[0] == '#' || first != kind) continue;
        KnownAnswer record{line, first, {}, {}};
        for (std::size_t i = 0; i < fixed_fields; ++i) {
            std::string field;
            if (!(words >> field)) throw std::runtime_error("short record at line " + std::to_string(line));
            record.fields.push_back(field);
        }
        std::getline(words >> std::ws, record.rest);
        records.push_back(std::move(record));
    }
    // A kind without records throws, so a mistyped name cannot let a test loop over nothing and
    // pass.
    if (records.empty()) throw std::runtime_error("no records of kind " + std::string(kind));
    return records;
}

}  // namespace quorvelin::testing
