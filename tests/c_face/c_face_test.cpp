// The C face from C++: the bytes match the known answers, and concurrent
// callers get exactly the single-threaded results with whole diagnostic lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "quorvelin.h"
#include "support/known_answers.hpp"

namespace {

using quorvelin::testing::known_answers;
using quorvelin::testing::make_input;
using quorvelin::testing::parse_u64;
using quorvelin::testing::to_hex;

// A null config means the defaults, which leave diagnostics on; the concurrent test relies on that
// when it counts lines. A refusal is not reported here but would give an empty vector, which then
// fails the comparison.
std::vector<std::uint8_t> hash_bytes(const std::vector<std::uint8_t>& data, const HashConfig* config = nullptr) {
    const hf_result result = hf_hash(data.data(), data.size(), config);
    std::vector<std::uint8_t> bytes(result.data, result.data + result.len);
    hf_result_free(result);
    return bytes;
}

// Stderr is captured only to keep the diagnostic lines out of the test output; the text is thrown
// away.
TEST(CFace, KnownFingerprintsAndScores) {
    ::testing::internal::CaptureStderr();
    for (const auto& record : known_answers("fingerprint", 2)) {
        const auto bytes = hash_bytes(make_input(record.fields[0]));
        EXPECT_EQ(to_hex(bytes.data(), bytes.size()), record.fields[1]) << "line " << record.line;
    }
    // Each record holds two input recipes and the decimal score expected between their
    // fingerprints.
    for (const auto& record : known_answers("compare", 3)) {
        const auto a = hash_bytes(make_input(record.fields[0]));
        const auto b = hash_bytes(make_input(record.fields[1]));
        EXPECT_EQ(hf_compare(a.data(), a.size(), b.data(), b.size()), parse_u64(record.fields[2]))
            << "line " << record.line;
    }
    ::testing::internal::GetCapturedStderr();
}

TEST(CFace, ConcurrentCallersMatchSequentialResults) {
    const std::vector<std::vector<std::uint8_t>> inputs = {make_input("text:1:2000000"), make_input("rand:2:1100000"),
                                                           make_input("text:3:30000"), make_input("rand:4:700"),
                                                           make_input("text:5:1048577")};
    ::testing::internal::CaptureStderr();
    // Computed inside the capture, so these five calls add their own lines to the count checked at
    // the end.
    std::vector<std::vector<std::uint8_t>> expected;
    for (const auto& input : inputs) expected.push_back(hash_bytes(input));
    // A flat table, row by row: the score of inputs a and b is at a * 5 + b.
    std::vector<std::uint8_t> scores;
    for (const auto& a : expected) {
        for (const auto& b : expected) scores.push_back(hf_compare(a.data(), a.size(), b.data(), b.size()));
    }

    constexpr int THREADS = 4;
    constexpr int ROUNDS = 3;
    // One slot per thread, so counting needs no lock; the other shared vectors are only read while
    // the threads run.
    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    // Each thread starts at a different input, so different sizes overlap in time:
                    // thread 3 goes 3, 4, 0, 1, 2.
                    const std::size_t k = (i + t) % inputs.size();
                    if (hash_bytes(inputs[k]) != expected[k]) ++mismatches[t];
                    const auto& a = expected[k];
                    const auto& b = expected[(k + 1) % inputs.size()];
                    // Compares each fingerprint with its neighbour, wrapping round: for k = 4 the
                    // neighbour is 0 and the table index is 20.
                    if (hf_compare(a.data(), a.size(), b.data(), b.size()) !=
                        scores[k * inputs.size() + (k + 1) % inputs.size()]) {
                        ++mismatches[t];
                    }
                }
            }
        });
    }
    // All threads must end before the capture is read and the slots are checked, or lines would be
    // missing and the counts could still change.
    for (auto& thread : threads) thread.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;

    // The whole line has to match, so two messages mixed together fail. PARALLEL is optional
    // because the inputs lie on both sides of 1 MiB.
    const std::regex line_form(
        "DEBUG( PARALLEL)?: file_size=[0-9]+, target_features=1200, min_modulus=16, calculated_modulus=[0-9]+");
    std::istringstream lines(err);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        ++count;
    }
    // One line per hash and none per comparison: 5 * (1 + 4 * 3) = 65.
    EXPECT_EQ(count, inputs.size() * (1 + THREADS * ROUNDS));
}

}  // namespace
