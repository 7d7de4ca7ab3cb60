// The C face: thin wrappers that check arguments, apply the defaults, run the
// engine and turn every outcome into a plain C value. No exception leaves.
#include "quorvelin.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "lib/generate.hpp"
#include "model/fingerprint.hpp"
#include "utils/abort.hpp"
#include "utils/mem.hpp"

// A separate type from quorvelin::HashConfig: hf_hash copies it field by field, so a new setting
// must be added there too.
struct HashConfig {
    bool parallel;
    float alpha;
    uint64_t min_modulus;
};

namespace quorvelin {
namespace {

[[noreturn]] void terminate_with(const char* what, const char* detail) noexcept {
    std::fprintf(stderr, "quorvelin: %s: %s\n", what, detail);
    std::fflush(stderr);
    std::abort();
}

// An engine failure has no value the caller could act on, and unwinding into
// C code is undefined: report it and end the process.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const AbortError& failure) {
        // A fixed stack buffer, so the report needs no allocation of its own; snprintf cuts a
        // longer message at 511 characters.
        char detail[512];
        std::snprintf(detail, sizeof detail, "%s (%s:%u)", failure.what(), failure.where().file_name(),
                      static_cast<unsigned>(failure.where().line()));
        terminate_with("internal check failed", detail);
    } catch (const std::bad_alloc&) {
        // This handler has to stand before the std::exception one, which would catch bad_alloc
        // too.
        terminate_with("out of memory", "allocation failed");
    } catch (const std::exception& failure) {
        terminate_with("unexpected failure", failure.what());
    } catch (...) {
        terminate_with("unexpected failure", "unknown exception");
    }
}

// Null data and zero length make hf_result_free skip the result, so a caller may free failures and
// successes alike.
hf_result failed(std::uint8_t code) noexcept {
    return hf_result{nullptr, 0, code};
}

}  // namespace
}  // namespace quorvelin

extern "C" {

QUORVELIN_API HashConfig* hf_config_new(void) {
    return quorvelin::guarded([] {
        // Made with new, so it has to go back through hf_config_free and not through C's free.
        return new HashConfig{true, quorvelin::DEFAULT_ALPHA, quorvelin::DEFAULT_MIN_MODULUS};
    });
}

QUORVELIN_API void hf_config_set_alpha(HashConfig* config, float alpha) {
    if (config == nullptr) return;
    // Values out of range move to the nearer end without telling the caller: 1.5 is stored as 1
    // and -0.2 as 0.
    if (alpha < 0.0F) alpha = 0.0F;
    if (alpha > 1.0F) alpha = 1.0F;
    config->alpha = alpha;
}

QUORVELIN_API void hf_config_set_parallel(HashConfig* config, bool parallel) {
    if (config != nullptr) config->parallel = parallel;
}

// Zero is accepted: a small input may then get a modulus of 0, which scan_features treats as 1.
QUORVELIN_API void hf_config_set_min_modulus(HashConfig* config, uint64_t min_modulus) {
    if (config != nullptr) config->min_modulus = min_modulus;
}

QUORVELIN_API void hf_config_free(HashConfig* config) {
    delete config;
}

QUORVELIN_API hf_result hf_hash(const uint8_t* input, uint64_t length, const HashConfig* config) {
    using namespace quorvelin;
    if (input == nullptr || length == 0) return failed(HF_ERROR_INVALID_ARGUMENT);
    return guarded([&] {
        // Qualified because the using-directive makes the plain name ambiguous with the global
        // HashConfig. With a null config the defaults of this type stand.
        quorvelin::HashConfig options;
        if (config != nullptr) {
            options.parallel = config->parallel;
            options.alpha = config->alpha;
            options.min_modulus = config->min_modulus;
        }
        const auto fingerprint = generate_fingerprint({input, length}, options);
        if (!fingerprint) return failed(HF_ERROR_GENERATION);
        ExactBuffer buffer(serialized_size(*fingerprint));
        serialize_into(*fingerprint, buffer.data());
        // Read before release, which comes first in the braced list below and hands the bytes to
        // the caller, who returns them through hf_result_free.
        const std::size_t size = buffer.size();
        return hf_result{buffer.release(), size, HF_OK};
    });
}

QUORVELIN_API uint8_t hf_compare(const uint8_t* first, uint64_t first_length, const uint8_t* second,
                                 uint64_t second_length) {
    using namespace quorvelin;
    // There is no error code here: missing, empty or undecodable arguments give 0, the same value
    // as a score of 0.
    if (first == nullptr || second == nullptr || first_length == 0 || second_length == 0) return 0;
    return guarded([&]() -> std::uint8_t {
        const auto a = deserialize(first, first_length);
        const auto b = deserialize(second, second_length);
        if (!a || !b) return 0;
        return score(*a, *b);
    });
}

QUORVELIN_API void hf_result_free(hf_result result) {
    // The result comes by value, so the caller's copy keeps its old pointer and must not be freed
    // again.
    if (result.data != nullptr && result.len != 0) quorvelin::release_exact_buffer(result.data);
}

}  // extern "C"
