// Fills in the generated known answers: prints tests/data/known_answers.txt
// with every "?" of a `fingerprint`, `banded` or `compare` record replaced by what the
// engine computes now. Used deliberately, and the diff reviewed, when a vector
// is added:  known_answers_tool > new.txt && diff known_answers.txt new.txt
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "support/known_answers.hpp"

namespace {

using namespace quorvelin;

Fingerprint fingerprint_of(const std::string& recipe) {
    const auto data = testing::make_input(recipe);
    auto result = generate_fingerprint(data, HashConfig{});
    if (!result) throw std::runtime_error("cannot fingerprint " + recipe + ": " + result.error().text());
    return std::move(result).value();
}

std::string fill_in(const std::string& line) {
    std::istringstream words(line);
    std::string kind, first, second, third;
    words >> kind >> first >> second >> third;
    if (kind == "fingerprint" && second == "?") {
        const auto bytes = serialize(fingerprint_of(first));
        return kind + " " + first + " " + testing::to_hex(bytes.data(), bytes.size());
    }
    if (kind == "banded" && second == "?") {
        auto banded = generate_banded(testing::make_input(first), HashConfig{});
        if (!banded) throw std::runtime_error("cannot fingerprint " + first + ": " + banded.error().text());
        const auto bytes = serialize_banded(*banded);
        return kind + " " + first + " " + testing::to_hex(bytes.data(), bytes.size());
    }
    if (kind == "compare" && third == "?") {
        const auto score = similarity(fingerprint_of(first), fingerprint_of(second), DEFAULT_ALPHA);
        return kind + " " + first + " " + second + " " + std::to_string(score);
    }
    return line;
}

void silent(std::string_view) {}

}  // namespace

int main() {
    quorvelin::set_diagnostic_sink(&silent);
    std::ifstream file(quorvelin::testing::known_answers_path());
    std::string line;
    while (std::getline(file, line)) std::cout << fill_in(line) << '\n';
    return 0;
}
