#include <gtest/gtest.h>

#include <string>

#include "algo/bloom_kernels.hpp"
#include "lib/diagnostic.hpp"
#include "lib/generate.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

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
#if defined(__x86_64__)
    const WindowBitsKernel fastest = avx512_kernel_available() ? window_bits_avx512 : window_bits_portable;
#else
    const WindowBitsKernel fastest = window_bits_portable;
#endif
    EXPECT_EQ(window_bits_kernel(), GetParam() ? window_bits_portable : fastest);
    for (const auto& record : testing::known_answers("fingerprint", 2)) {
        SCOPED_TRACE("line " + std::to_string(record.line) + " " + record.fields[0]);
        const auto fingerprint = generate_fingerprint(testing::make_input(record.fields[0]), HashConfig{});
        ASSERT_TRUE(fingerprint.has_value());
        const auto bytes = serialize(*fingerprint);
        EXPECT_EQ(testing::to_hex(bytes.data(), bytes.size()), record.fields[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(, KernelDispatch, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PortableForced" : "Dispatched"; });

}  // namespace
}  // namespace quorvelin
