/*
 * Runs recorded fingerprints and scores through the portable kernels and through the dispatched
 * ones, expecting the same bytes and numbers from both. The fixture's parameter decides whether
 * SetUp forces the portable table, and TearDown undoes that process-wide choice so later tests are
 * not affected. A separate test calls the selection rule directly with made-up processor features,
 * so it does not depend on the machine it runs on.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "algo/bloom_kernels.hpp"
#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

// Installed as the diagnostic sink so that the many fingerprints made below print nothing;
// TearDown takes it out again with a null sink.
void ignore_line(std::string_view) {}

// The known fingerprints through the portable kernel, forced, and through
// the kernel this machine dispatches to, so that a machine with a vector
// kernel checks the portable one as well.
class KernelDispatch : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        set_diagnostic_sink(&ignore_line);
        force_portable_kernels(GetParam());
    }
    void TearDown() override {
        force_portable_kernels(false);
        set_diagnostic_sink(nullptr);
    }
};

TEST_P(KernelDispatch, KnownFingerprints) {
    const KernelTable portable{window_bits_portable, count_set_portable, count_common_portable, count_present_portable};
    const KernelTable chosen = choose_kernels(processor_features(), false);
    // The environment may ask for the portable kernels in the runs outside
    // the forced case; forcing always gives them.
    if (GetParam()) {
        EXPECT_EQ(kernels(), portable);
    } else {
        // Either table is accepted here because portable_kernels_requested may have been answered
        // by the environment; a mix of the two would still fail.
        EXPECT_TRUE(kernels() == chosen || kernels() == portable);
    }
    for (const auto& record : testing::known_answers("fingerprint", 2)) {
        SCOPED_TRACE("line " + std::to_string(record.line) + " " + record.fields[0]);
        const auto fingerprint = generate_fingerprint(testing::make_input(record.fields[0]), HashConfig{});
        ASSERT_TRUE(fingerprint.has_value());
        const auto bytes = serialize(*fingerprint);
        EXPECT_EQ(testing::to_hex(bytes.data(), bytes.size()), record.fields[1]);
    }
}

TEST_P(KernelDispatch, KnownScores) {
    for (const auto& record : testing::known_answers("compare", 3)) {
        SCOPED_TRACE("line " + std::to_string(record.line));
        const auto a = generate_fingerprint(testing::make_input(record.fields[0]), HashConfig{});
        const auto b = generate_fingerprint(testing::make_input(record.fields[1]), HashConfig{});
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_EQ(score(*a, *b), testing::parse_u64(record.fields[2]));
    }
}

// The rule itself, for processors other than this one.
TEST(KernelChoice, FastestKernelsTheProcessorRunsUnlessPortableIsAsked) {
    const KernelTable portable{window_bits_portable, count_set_portable, count_common_portable, count_present_portable};
    struct Case {
        ProcessorFeatures features;
        bool portable;
        KernelTable expected;
    };
    std::vector<Case> cases = {
        {{}, false, portable},
        {{true, true, true}, true, portable},
    };
#if defined(__x86_64__)
    // The three feature flags act separately. The first brings the popcnt counters, the second the
    // AVX-512 window_bits and count_present, and the third the AVX-512 count_set and count_common,
    // which win over popcnt. With {true, false, true}, window_bits and count_present therefore
    // stay portable.
    const KernelTable popcnt{window_bits_portable, count_set_popcnt, count_common_popcnt, count_present_portable};
    cases.push_back({{true, false, false}, false, popcnt});
    cases.push_back({{true, true, false}, false, {window_bits_avx512, count_set_popcnt, count_common_popcnt, count_present_avx512}});
    cases.push_back({{true, false, true}, false, {window_bits_portable, count_set_avx512, count_common_avx512, count_present_portable}});
    cases.push_back({{true, true, true}, false, {window_bits_avx512, count_set_avx512, count_common_avx512, count_present_avx512}});
    // The third flag alone is enough for the AVX-512 counters: the missing first flag changes
    // nothing.
    cases.push_back({{false, true, true}, false, {window_bits_avx512, count_set_avx512, count_common_avx512, count_present_avx512}});
#endif
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(choose_kernels(cases[i].features, cases[i].portable), cases[i].expected) << "case " << i;
    }
    for (const auto& [value, requested] : std::vector<std::pair<const char*, bool>>{
             {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}}) {
        // An unset variable, an empty one and "0" all mean no; other text such as "yes" means yes.
        // The null value is replaced before printing, as streaming a null C string is undefined.
        EXPECT_EQ(portable_kernels_requested(value), requested) << (value ? value : "(unset)");
    }
}

// The empty first argument leaves the suite without a prefix, and the lambda names the two runs in
// place of the default numbering.
INSTANTIATE_TEST_SUITE_P(, KernelDispatch, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PortableForced" : "Dispatched"; });

}  // namespace
}  // namespace quorvelin
