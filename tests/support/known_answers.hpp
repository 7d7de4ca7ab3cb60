#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::testing {

// One line of tests/data/known_answers.txt: a kind and its fields.
struct KnownAnswer {
    int line = 0;
    std::string kind;
    std::vector<std::string> fields;
    std::string rest;  // everything after the fields a kind declares, spaces kept
};

// Reads every record of a kind; `fixed_fields` of them are split on blanks
// and the remainder of the line is kept whole in `rest`.
std::vector<KnownAnswer> known_answers(std::string_view kind, std::size_t fixed_fields);
std::string known_answers_path();

// Input built from a recipe such as "fill:61:200", "ramp:1024", "hex:616263",
// "rand:1:65536", "text:2:1000:500" or "empty", joined with '+'.
std::vector<std::uint8_t> make_input(std::string_view recipe);

std::vector<std::uint8_t> from_hex(std::string_view hex);  // "-" is empty
std::string to_hex(const std::uint8_t* data, std::size_t size);
std::vector<unsigned> parse_list(std::string_view list);  // "1,2,3" or "-"
std::uint64_t parse_u64(std::string_view text, int base = 10);

}  // namespace quorvelin::testing
