// The C face: thin wrappers that check arguments, apply the defaults, run the
// engine and turn every outcome into a plain C value. No exception leaves.
#include "quorvelin.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <new>

#include "code/code_fingerprint.hpp"
#include "driver/file_fingerprint.hpp"
#include "driver/fingerprint_stream.hpp"
#include "driver/held_stream.hpp"
#include "driver/generate.hpp"
#include "model/banded.hpp"
#include "model/containment.hpp"
#include "model/filter_sketch.hpp"
#include "model/fingerprint.hpp"
#include "model/match_rule.hpp"
#include "model/screen.hpp"
#include "model/similarity_keys.hpp"
#include "utils/check.hpp"
#include "utils/exact_buffer.hpp"
#include "utils/little_endian.hpp"

// Puts the engine behind C functions that exchange bytes, plain structs and opaque handles. Calls
// that decode or generate do so inside guarded, so that an exception ends the process instead of
// crossing into C. Fingerprints are decoded afresh from the caller's bytes in each call, and only
// a config or a stream handle carries state from one call to the next. Generated bytes go into an
// ExactBuffer whose memory passes to the caller and comes back through hf_result_free. options_of
// copies a config into the engine's own options, and the static_asserts tie public constants to
// the engine's values.
struct HashConfig {
    bool parallel;
    float alpha;
    uint64_t min_modulus;
    bool diagnostics;
    bool single_threaded;
};

// A stream of announced length, or one that keeps its bytes until it ends.
struct hf_stream {
    // Which alternative is held is settled at creation and never changes; hf_stream_update and
    // hf_stream_finish branch on it, and their error codes differ between the two.
    std::variant<quorvelin::FingerprintStream, std::unique_ptr<quorvelin::HeldStream>> stream;
};

namespace quorvelin {
namespace {

// Flushes before aborting because abort need not write out buffered output. It runs no destructors
// either, so nothing after this call may be relied on for cleanup.
[[noreturn]] void terminate_with(const char* what, const char* detail) noexcept {
    std::fprintf(stderr, "quorvelin: %s: %s\n", what, detail);
    std::fflush(stderr);
    std::abort();
}

// An engine failure has no value the caller could act on, and unwinding into
// C code is undefined: report it and end the process.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    // Handlers are tried in order, so the specific types must stand before std::exception:
    // std::bad_alloc derives from it and would otherwise be reported as an unexpected failure.
    try {
        return body();
    } catch (const AbortError& failure) {
        char detail[512];
        // A fixed array needs no allocation while a failure is being reported; snprintf cuts a
        // longer text to 511 characters and still terminates it.
        std::snprintf(detail, sizeof detail, "%s (%s:%u)", failure.what(), failure.where().file_name(),
                      static_cast<unsigned>(failure.where().line()));
        terminate_with("internal check failed", detail);
    } catch (const std::bad_alloc&) {
        terminate_with("out of memory", "allocation failed");
    } catch (const std::exception& failure) {
        terminate_with("unexpected failure", failure.what());
    } catch (...) {
        terminate_with("unexpected failure", "unknown exception");
    }
}

// The null pointer and zero length make a failed result harmless to hf_result_free, which skips
// it, so a caller may free every result without looking at the code first.
hf_result failed(std::uint8_t code) noexcept {
    return hf_result{nullptr, 0, code};
}

// The result is a copy, so a config may be changed or freed as soon as the call that took it
// returns, even while a stream made from it is still in use. A null config leaves the engine's own
// default values in place. The leading :: is needed because HashConfig alone means the engine's
// type inside this namespace.
quorvelin::HashConfig options_of(const ::HashConfig* config) noexcept {
    quorvelin::HashConfig options;
    if (config != nullptr) {
        options.parallel = config->parallel;
        options.alpha = config->alpha;
        options.min_modulus = config->min_modulus;
        options.diagnostics = config->diagnostics;
        options.single_threaded = config->single_threaded;
    }
    return options;
}

template <class Record, class Size, class Write>
hf_result handed_over(const Record& record, Size&& size_of, Write&& write) {
    // The buffer is sized before anything is written, so size_of and write must agree on the
    // length of the same record; the callers pass them in matching pairs, such as serialized_size
    // with serialize_into.
    ExactBuffer buffer(size_of(record));
    write(record, buffer.data());
    // Read before release, because the initialisers in the braces below run from left to right and
    // release would come first. After it, the memory belongs to the caller.
    const std::size_t size = buffer.size();
    return hf_result{buffer.release(), size, HF_OK};
}

// Cuts the text to fit and always terminates it. With reason_size 4, "no bytes given" has 14
// characters, length becomes min(14, 3) = 3 and the caller reads "no ". A null or zero-sized
// buffer means that no reason is wanted.
void write_reason(char* reason, std::size_t reason_size, const std::string& text) noexcept {
    if (reason == nullptr || reason_size == 0) return;
    // The size is known to be at least 1 here; without the check above, reason_size - 1 would wrap
    // round to the largest value for 0 and the copy would overrun.
    const std::size_t length = std::min(text.size(), reason_size - 1);
    std::memcpy(reason, text.data(), length);
    reason[length] = '\0';
}

// The shared argument check for calls on two byte ranges. It looks at pointers and lengths only;
// whether the bytes decode is found out later, inside guarded.
bool both_given(const uint8_t* first, uint64_t first_length, const uint8_t* second, uint64_t second_length) noexcept {
    return first != nullptr && second != nullptr && first_length != 0 && second_length != 0;
}

// Why a plain serialised fingerprint is refused, empty when it is one that
// generation can make.
std::string plain_problem(const std::uint8_t* fingerprint, std::uint64_t length) {
    const auto plain = deserialize(fingerprint, length);
    if (!plain) return plain.error().text();
    // Decoding alone does not settle it: the length must also equal what the decoded record takes
    // up when written again. A record of 100 bytes given as 101 is refused with "it has 1 byte
    // after its end".
    if (length != serialized_size(*plain)) {
        const std::uint64_t extra = length - serialized_size(*plain);
        return "it has " + std::to_string(extra) + (extra == 1 ? " byte" : " bytes") + " after its end";
    }
    // A profile can be well formed and still be longer than generation would produce, so its size
    // is checked separately from the decoding.
    if (!plausible_profile_size(plain->entropy.size())) {
        return "entropy profile of " + std::to_string(plain->entropy.size()) + " bytes, longer than any input gives";
    }
    // An empty string is the sign of success, so every refusal above must return some text.
    return {};
}

hf_containment_result result_of(const Containment& found, std::uint8_t least_share,
                                std::uint32_t least_significance) noexcept {
    // The cast below passes the engine's enumerator on as a number, which is right only while both
    // sides number the three cases alike. Renumbering either one stops the build here.
    static_assert(HF_INSIDE_NEITHER == static_cast<int>(Inside::Neither) &&
                  HF_INSIDE_FIRST == static_cast<int>(Inside::FirstInSecond) &&
                  HF_INSIDE_SECOND == static_cast<int>(Inside::SecondInFirst));
    // The share, significance and modulus are reported as found, whether or not they meet the
    // caller's bounds; only the last field applies least_share and least_significance.
    return hf_containment_result{found.share, found.significance, static_cast<std::uint8_t>(found.inside),
                                 found.modulus, contained(found, least_share, least_significance)};
}

}  // namespace
}  // namespace quorvelin

// The first byte of a fingerprint tells the two formats apart, and C callers may test it with the
// public names, so these must equal the bytes the engine writes and expects.
static_assert(HF_BANDED_MAGIC == quorvelin::BANDED_MAGIC && HF_PLAIN_MAGIC == quorvelin::FINGERPRINT_MAGIC);

extern "C" {

QUORVELIN_API const char* hf_version(void) {
    return QUORVELIN_VERSION_STRING;
}

// Returns string literals, which live as long as the program and must not be freed. A code that is
// not listed gets a text too, so the result is never null.
QUORVELIN_API const char* hf_error_text(uint8_t code) {
    switch (code) {
        case HF_OK: return "success";
        case HF_ERROR_NO_CODE: return "no x86 code that can be read: not an ELF or PE file, malformed, for another processor, or without executable sections";
        case HF_ERROR_STREAM_SPILL: return "a stream of unknown length could not keep its bytes (errno says why)";
        case HF_ERROR_NO_MODULUS: return "a plain fingerprint records no modulus: containment takes banded ones";
        case HF_ERROR_FILE_CHANGED: return "the file grew or shrank while it was read";
        case HF_ERROR_FILE: return "the file cannot be read (errno says why)";
        case HF_ERROR_STREAM_LENGTH: return "a stream was fed more or fewer bytes than announced";
        case HF_ERROR_INVALID_FINGERPRINT: return "the fingerprint does not decode";
        case HF_ERROR_GENERATION: return "the input has no fingerprint (it is empty)";
        case HF_ERROR_INVALID_ARGUMENT: return "a null pointer or a length of 0";
        default: return "unknown status code";
    }
}

QUORVELIN_API HashConfig* hf_config_new(void) {
    // Running out of memory ends the process inside guarded, so the caller never gets a null
    // config from here.
    return quorvelin::guarded([] {
        // The values follow the order of the struct's fields: parallel, alpha, min_modulus,
        // diagnostics, single_threaded. Inserting a field in the middle means changing this list
        // and options_of as well.
        return new HashConfig{true, quorvelin::DEFAULT_ALPHA, quorvelin::DEFAULT_MIN_MODULUS, true, false};
    });
}

// Out-of-range numbers are moved to the nearest end of 0 to 1 rather than refused: 1.5 is stored
// as 1 and -0.2 as 0. There is no status to return, so hf_config_alpha is the way to see what was
// stored.
QUORVELIN_API void hf_config_set_alpha(HashConfig* config, float alpha) {
    if (config == nullptr) return;
    if (alpha < 0.0F) alpha = 0.0F;
    if (alpha > 1.0F) alpha = 1.0F;
    config->alpha = alpha;
}

QUORVELIN_API void hf_config_set_parallel(HashConfig* config, bool parallel) {
    if (config != nullptr) config->parallel = parallel;
}

// The value is stored as given, with no range check here. As in the other setters, a null config
// is ignored.
QUORVELIN_API void hf_config_set_min_modulus(HashConfig* config, uint64_t min_modulus) {
    if (config != nullptr) config->min_modulus = min_modulus;
}

QUORVELIN_API void hf_config_set_diagnostics(HashConfig* config, bool diagnostics) {
    if (config != nullptr) config->diagnostics = diagnostics;
}

QUORVELIN_API void hf_config_set_single_threaded(HashConfig* config, bool single_threaded) {
    if (config != nullptr) config->single_threaded = single_threaded;
}

// Reading through options_of makes a null config answer with the engine's default, the same value
// that hashing with a null config uses. The other getters work the same way.
QUORVELIN_API float hf_config_alpha(const HashConfig* config) {
    return quorvelin::options_of(config).alpha;
}

QUORVELIN_API bool hf_config_parallel(const HashConfig* config) {
    return quorvelin::options_of(config).parallel;
}

QUORVELIN_API uint64_t hf_config_min_modulus(const HashConfig* config) {
    return quorvelin::options_of(config).min_modulus;
}

// Deleting a null pointer does nothing, so null needs no check. The config must come from
// hf_config_new, which creates it with the matching new.
QUORVELIN_API void hf_config_free(HashConfig* config) {
    delete config;
}

QUORVELIN_API hf_result hf_hash(const uint8_t* input, uint64_t length, const HashConfig* config) {
    using namespace quorvelin;
    // Checked before guarded, so bad arguments come back as a status, while a failure inside the
    // engine ends the process.
    if (input == nullptr || length == 0) return failed(HF_ERROR_INVALID_ARGUMENT);
    return guarded([&] {
        const auto fingerprint = generate_fingerprint({input, length}, options_of(config));
        // The engine returns no value when the input has no fingerprint, which is an ordinary
        // outcome with its own code rather than an exception.
        if (!fingerprint) return failed(HF_ERROR_GENERATION);
        // The serialised copy outlives the local fingerprint; the caller owns it and gives it back
        // with hf_result_free.
        return handed_over(*fingerprint, serialized_size, serialize_into);
    });
}

// Follows the same path as hf_hash but serialises a banded fingerprint. The comparison,
// containment, key and sketch calls that need bands take this form.
QUORVELIN_API hf_result hf_hash_banded(const uint8_t* input, uint64_t length, const HashConfig* config) {
    using namespace quorvelin;
    if (input == nullptr || length == 0) return failed(HF_ERROR_INVALID_ARGUMENT);
    return guarded([&] {
        const auto banded = generate_banded({input, length}, options_of(config));
        if (!banded) return failed(HF_ERROR_GENERATION);
        return handed_over(*banded, banded_serialized_size, serialize_banded_into);
    });
}

// The result is an ordinary banded fingerprint, written by the same serialiser as in
// hf_hash_banded, so the banded calls accept it. Only the failure differs: here a missing value
// means that no code was found to read.
QUORVELIN_API hf_result hf_hash_code(const uint8_t* input, uint64_t length, const HashConfig* config) {
    using namespace quorvelin;
    if (input == nullptr || length == 0) return failed(HF_ERROR_INVALID_ARGUMENT);
    return guarded([&] {
        const auto banded = code_fingerprint({input, length}, options_of(config));
        if (!banded) return failed(HF_ERROR_NO_CODE);
        return handed_over(*banded, banded_serialized_size, serialize_banded_into);
    });
}

// Missing or undecodable input scores 0, which looks the same as two valid fingerprints with
// nothing in common. A caller who must tell them apart can run hf_check on each side first.
QUORVELIN_API uint8_t hf_compare(const uint8_t* first, uint64_t first_length, const uint8_t* second,
                                 uint64_t second_length) {
    using namespace quorvelin;
    if (first == nullptr || second == nullptr || first_length == 0 || second_length == 0) return 0;
    // The return type is spelled out because a plain 0 would make the compiler deduce int, and the
    // returns of a lambda without a stated type must all agree.
    return guarded([&]() -> std::uint8_t {
        const auto a = deserialize(first, first_length);
        const auto b = deserialize(second, second_length);
        if (!a || !b) return 0;
        return score(*a, *b);
    });
}

QUORVELIN_API uint8_t hf_compare_banded(const uint8_t* first, uint64_t first_length, const uint8_t* second,
                                        uint64_t second_length) {
    using namespace quorvelin;
    if (!both_given(first, first_length, second, second_length)) return 0;
    return guarded([&]() -> std::uint8_t {
        DecodedBanded a;
        DecodedBanded b;
        // decode_banded returns an error when it fails and nothing when it succeeds, so a true
        // value here means failure, the opposite of deserialize above.
        if (decode_banded(first, first_length, a) || decode_banded(second, second_length, b)) return 0;
        return banded_score(a.view(), b.view());
    });
}

// Packs three outcomes into one int: the score when it reaches the threshold, HF_BELOW_THRESHOLD
// when it does not, and HF_UNREADABLE for missing or undecodable input. Callers must test for the
// two special values before using the number as a score.
QUORVELIN_API int hf_compare_banded_at_least(const uint8_t* first, uint64_t first_length, const uint8_t* second,
                                             uint64_t second_length, uint8_t threshold) {
    using namespace quorvelin;
    if (!both_given(first, first_length, second, second_length)) return HF_UNREADABLE;
    return guarded([&]() -> int {
        DecodedBanded a;
        DecodedBanded b;
        if (decode_banded(first, first_length, a) || decode_banded(second, second_length, b)) return HF_UNREADABLE;
        const auto score = banded_score_at_least(a.view(), b.view(), threshold);
        // The optional is empty when the pair falls short of the threshold, so the exact score of
        // such a pair is not available from this call.
        return score ? *score : HF_BELOW_THRESHOLD;
    });
}

// The public header repeats the engine's default bounds as constants for C callers. If a bound is
// retuned on one side only, the build stops here instead of letting the two disagree about what a
// match is.
static_assert(HF_MATCH_SIGNIFICANCE == quorvelin::MATCH_SIGNIFICANCE);
static_assert(HF_DEFAULT_MATCH_SCORE == quorvelin::DEFAULT_MATCH_SCORE);
static_assert(HF_EXECUTABLE_CONTENT_SCORE == quorvelin::EXECUTABLE_CONTENT_SCORE &&
              HF_EXECUTABLE_CONTENT_SIGNIFICANCE == quorvelin::EXECUTABLE_CONTENT_SIGNIFICANCE &&
              HF_EXECUTABLE_CODE_SCORE == quorvelin::EXECUTABLE_CODE_SCORE &&
              HF_EXECUTABLE_CODE_SIGNIFICANCE == quorvelin::EXECUTABLE_CODE_SIGNIFICANCE &&
              HF_EXECUTABLE_LEAST_CODE == quorvelin::EXECUTABLE_LEAST_CODE);

QUORVELIN_API uint8_t hf_match(const uint8_t* first, uint64_t first_length, const uint8_t* second,
                               uint64_t second_length, uint8_t least_score, uint32_t least_significance,
                               hf_match_result* out) {
    using namespace quorvelin;
    // Cleared before any other check, so a caller who overlooks the status code reads "no match"
    // and not leftover memory. Only a completed comparison overwrites it.
    if (out != nullptr) *out = hf_match_result{0, 0, false};
    if (out == nullptr || !both_given(first, first_length, second, second_length)) return HF_ERROR_INVALID_ARGUMENT;
    return guarded([&]() -> std::uint8_t {
        DecodedBanded a;
        DecodedBanded b;
        if (decode_banded(first, first_length, a) || decode_banded(second, second_length, b)) {
            return HF_ERROR_INVALID_FINGERPRINT;
        }
        // The score and significance are reported even when the verdict is no match, so a caller
        // can see how far a pair fell short.
        const MatchVerdict verdict = banded_match(a.view(), b.view(), least_score, least_significance);
        *out = hf_match_result{verdict.score, verdict.significance, verdict.match};
        return HF_OK;
    });
}

// Judges two executables by their content and, when both sides supply one, by a fingerprint of
// their code. Unlike hf_match it takes no bounds from the caller and uses the engine's fixed
// EXECUTABLE_ values.
QUORVELIN_API uint8_t hf_match_executables(const uint8_t* first_content, uint64_t first_content_length,
                                           const uint8_t* second_content, uint64_t second_content_length,
                                           const uint8_t* first_code, uint64_t first_code_length,
                                           const uint8_t* second_code, uint64_t second_code_length,
                                           hf_executables_result* out) {
    using namespace quorvelin;
    if (out != nullptr) *out = hf_executables_result{{0, 0, false}, {0, 0, false}, false};
    // A null code pointer means that this side has no code fingerprint, which is allowed. A
    // pointer with length 0 is refused as a mistake, so it is not taken for a missing fingerprint.
    const bool code_lengths_given = (first_code == nullptr || first_code_length != 0) &&
                                    (second_code == nullptr || second_code_length != 0);
    if (out == nullptr || !both_given(first_content, first_content_length, second_content, second_content_length) ||
        !code_lengths_given) {
        return HF_ERROR_INVALID_ARGUMENT;
    }
    return guarded([&]() -> std::uint8_t {
        DecodedBanded a;
        DecodedBanded b;
        if (decode_banded(first_content, first_content_length, a) ||
            decode_banded(second_content, second_content_length, b)) {
            return HF_ERROR_INVALID_FINGERPRINT;
        }
        DecodedBanded a_code;
        DecodedBanded b_code;
        // Each code fingerprint that is given is decoded even if the other side has none. A
        // damaged one is therefore reported, although a valid one alone would not affect the
        // result.
        if ((first_code != nullptr && decode_banded(first_code, first_code_length, a_code)) ||
            (second_code != nullptr && decode_banded(second_code, second_code_length, b_code))) {
            return HF_ERROR_INVALID_FINGERPRINT;
        }
        const MatchVerdict content = banded_match(a.view(), b.view(), EXECUTABLE_CONTENT_SCORE,
                                                  EXECUTABLE_CONTENT_SIGNIFICANCE);
        // Starts with the content verdict and an empty code verdict; the latter stays 0, 0, false
        // unless both code fingerprints are present.
        hf_executables_result result{{content.score, content.significance, content.match}, {0, 0, false}, false};
        if (first_code != nullptr && second_code != nullptr) {
            const BandedView x = a_code.view();
            const BandedView y = b_code.view();
            const MatchVerdict code = banded_match(x, y, EXECUTABLE_CODE_SCORE, EXECUTABLE_CODE_SIGNIFICANCE);
            // A code match is reported only if code_counts also accepts the two code lengths, so
            // score and significance can be high while match is false.
            result.code = hf_match_result{code.score, code.significance, code.match && code_counts(x.length, y.length)};
            // Gets the raw code verdict together with both lengths, not the narrowed flag stored
            // in result.code.
            result.match = executables_match(content, code, x.length, y.length);
        } else {
            // Without code on both sides there is nothing to add, so the content verdict alone
            // decides.
            result.match = content.match;
        }
        *out = result;
        return HF_OK;
    });
}

// Tells whether bytes are a sound fingerprint of either format and, if not, why. The reason buffer
// is optional, and on success it receives an empty string, so old text does not remain in it.
QUORVELIN_API uint8_t hf_check(const uint8_t* fingerprint, uint64_t length, char* reason, size_t reason_size) {
    using namespace quorvelin;
    if (fingerprint == nullptr || length == 0) {
        write_reason(reason, reason_size, "no bytes given");
        return HF_ERROR_INVALID_ARGUMENT;
    }
    return guarded([&]() -> std::uint8_t {
        // The lambda is called at once so that each format can return its own text into one
        // constant. The status below depends only on whether that text is empty.
        const std::string problem = [&]() -> std::string {
            // Any first byte other than the banded one goes to the plain check, so bytes of
            // neither format are refused with the plain decoder's explanation.
            if (fingerprint[0] == BANDED_MAGIC) {
                DecodedBanded banded;
                const auto error = decode_banded(fingerprint, length, banded);
                return error ? error->text() : std::string();
            }
            return plain_problem(fingerprint, length);
        }();
        write_reason(reason, reason_size, problem);
        return problem.empty() ? HF_OK : HF_ERROR_INVALID_FINGERPRINT;
    });
}

// Both outputs are optional: a caller may ask for either value, or pass null for both to learn
// only whether the bytes decode. On failure neither output is touched.
QUORVELIN_API uint8_t hf_banded_info(const uint8_t* banded, uint64_t length, unsigned* band, uint64_t* input_length) {
    using namespace quorvelin;
    if (banded == nullptr || length == 0) return HF_ERROR_INVALID_ARGUMENT;
    return guarded([&]() -> std::uint8_t {
        DecodedBanded decoded;
        if (decode_banded(banded, length, decoded)) return HF_ERROR_INVALID_FINGERPRINT;
        if (band != nullptr) *band = decoded.view().band;
        if (input_length != nullptr) *input_length = decoded.view().length;
        return HF_OK;
    });
}

// C callers can size their key arrays with these constants. If the engine's limit rose alone, such
// an array would be too small and keys_under would refuse it.
static_assert(HF_INDEX_KEYS_MAX == quorvelin::FIRST_KEYS_MAX);
static_assert(HF_INDEX_KEYS_V2_MAX == quorvelin::INDEX_KEYS_MAX);

namespace {

// A banded fingerprint decoded into banded, or a sound plain one (plain
// set: it has no keys or sketch), or HF_ERROR_INVALID_FINGERPRINT.
std::uint8_t banded_or_plain(const uint8_t* fingerprint, uint64_t length, quorvelin::DecodedBanded& banded,
                             bool& plain) {
    using namespace quorvelin;
    // Reads the first byte without a check, so callers must already have refused null and length
    // 0. plain is only ever set to true here; the caller has to start it at false.
    if (fingerprint[0] != BANDED_MAGIC) {
        if (!plain_problem(fingerprint, length).empty()) return HF_ERROR_INVALID_FINGERPRINT;
        plain = true;
        return HF_OK;
    }
    // The decoded object is filled only on this path; when plain is set, banded must not be used.
    return decode_banded(fingerprint, length, banded) ? HF_ERROR_INVALID_FINGERPRINT : HF_OK;
}

// Does the work of both public key functions, which differ only in the scheme they pass. A sound
// plain fingerprint is a success with a count of 0, so callers must read the count and not assume
// that HF_OK means keys.
std::uint8_t keys_under(const quorvelin::KeyScheme& scheme, const uint8_t* fingerprint, uint64_t length,
                        int64_t* keys, size_t capacity, size_t* count) {
    using namespace quorvelin;
    if (fingerprint == nullptr || length == 0 || keys == nullptr || count == nullptr) {
        return HF_ERROR_INVALID_ARGUMENT;
    }
    return guarded([&]() -> std::uint8_t {
        DecodedBanded banded;
        bool plain = false;
        if (const std::uint8_t code = banded_or_plain(fingerprint, length, banded, plain); code != HF_OK) return code;
        if (plain) {
            *count = 0;
            return HF_OK;
        }
        // Sized for the largest scheme, so one array serves both. It is left uninitialised, and
        // only its first written entries hold keys.
        std::array<std::int64_t, INDEX_KEYS_MAX> found;
        const std::size_t written = index_keys(banded.view(), scheme, found);
        // The keys are produced locally first, so an array that is too small leaves both keys and
        // count untouched. With 10 keys and a capacity of 8, the call fails instead of handing
        // over the first 8.
        if (written > capacity) return HF_ERROR_INVALID_ARGUMENT;
        std::copy_n(found.begin(), written, keys);
        *count = written;
        return HF_OK;
    });
}

}  // namespace

QUORVELIN_API uint8_t hf_index_keys(const uint8_t* fingerprint, uint64_t length, int64_t* keys, size_t capacity,
                                    size_t* count) {
    return keys_under(quorvelin::FIRST_KEY_SCHEME, fingerprint, length, keys, capacity, count);
}

QUORVELIN_API uint8_t hf_index_keys_v2(const uint8_t* fingerprint, uint64_t length, int64_t* keys, size_t capacity,
                                       size_t* count) {
    return keys_under(quorvelin::INDEX_KEY_SCHEME, fingerprint, length, keys, capacity, count);
}

// The blob layout below is computed from the public constant, while the loops run over the
// engine's sketch type, so the two sizes have to agree.
static_assert(HF_SKETCH_BYTES == quorvelin::SKETCH_BYTES);

namespace {

// The fields of a sketch blob (the header's layout).
constexpr std::size_t SKETCH_BAND_AT = 1;
// The format byte is at 0 and the band at 1. Each bit count takes two bytes, 2 to 3 and 4 to 5,
// which puts the first sketch at 6.
constexpr std::size_t SKETCH_FINE_BITS_AT = 2;
constexpr std::size_t SKETCH_COARSE_BITS_AT = 4;
constexpr std::size_t SKETCH_FINE_AT = 6;
constexpr std::size_t SKETCH_COARSE_AT = SKETCH_FINE_AT + HF_SKETCH_BYTES;
// Checks that the two sketches end exactly at the size of the blob, so a moved offset or a resized
// sketch cannot leave a gap at the end or run past it.
static_assert(SKETCH_COARSE_AT + HF_SKETCH_BYTES == HF_SKETCH_SIZE);
// Makes the narrowing casts in hf_sketch lossless: a bit count is at most BLOOM_BITS and must fit
// 16 bits, and a band is below BANDS and must fit one byte.
static_assert(quorvelin::BLOOM_BITS <= UINT16_MAX && quorvelin::BANDS <= UINT8_MAX);

// Writes word w at byte 8 * w in little-endian order, so word 2 fills bytes 16 to 23. The fixed
// order lets a blob stored on one machine be read on another.
void store_sketch(std::uint8_t* out, const quorvelin::FilterSketch& sketch) noexcept {
    for (std::size_t w = 0; w < sketch.size(); ++w) quorvelin::store_le<std::uint64_t>(out + 8 * w, sketch[w]);
}

// The inverse of store_sketch. The array starts uninitialised because the loop fills every word;
// the caller must guarantee that all the bytes are there, which read_sketch does through its
// length check.
quorvelin::FilterSketch load_sketch(const std::uint8_t* in) noexcept {
    quorvelin::FilterSketch sketch;
    for (std::size_t w = 0; w < sketch.size(); ++w) sketch[w] = quorvelin::load_le<std::uint64_t>(in + 8 * w);
    return sketch;
}

// A view of a blob, not a copy: fine and coarse point into the caller's bytes, so it is valid only
// while those bytes are.
struct ReadSketch {
    unsigned band;
    std::uint32_t fine_bits;
    std::uint32_t coarse_bits;
    const std::uint8_t* fine;
    const std::uint8_t* coarse;
};

// A blob as hf_sketch writes it, or nothing. Whatever a generated
// fingerprint can give is accepted: a band of the banded range, bit counts
// a filter can hold, and no more coarse bits than fine ones (the coarse
// filter's bits are among the fine one's).
// (A flag and an out-parameter rather than an optional: the helpers of this
// file lie inside its extern "C" block.)
bool read_sketch(const std::uint8_t* blob, std::uint64_t length, ReadSketch& read) noexcept {
    using namespace quorvelin;
    // The tests run from left to right, so the first byte is read only once the pointer and the
    // exact length are known to be good; the fixed offsets below rely on that length.
    if (blob == nullptr || length != HF_SKETCH_SIZE || blob[0] != HF_SKETCH_FORMAT) return false;
    read = ReadSketch{blob[SKETCH_BAND_AT], load_le<std::uint16_t>(blob + SKETCH_FINE_BITS_AT),
                      load_le<std::uint16_t>(blob + SKETCH_COARSE_BITS_AT), blob + SKETCH_FINE_AT,
                      blob + SKETCH_COARSE_AT};
    // The fields are already filled when the ranges are tested, so after a false return their
    // contents must not be used.
    return !(read.band < MIN_BAND || read.band >= BANDS || read.fine_bits > BLOOM_BITS ||
             read.coarse_bits > read.fine_bits);
}

// The rules whose candidates the tool's index chooses with its sketches
// (index_serves in src/store/search.hpp): the gate's bounds were set for
// them, and under a laxer rule it would rule out pairs that match.
bool gate_serves(std::uint8_t least_score, std::uint32_t least_significance) noexcept {
    using namespace quorvelin;
    // Either the score bound is high enough alone, or a lower score bound is accepted together
    // with a large enough significance bound. Failing both means the gate must not be asked.
    return least_score >= INDEX_LEAST_THRESHOLD ||
           (least_score >= INDEX_LEAST_SCORE && least_significance >= INDEX_LEAST_SIGNIFICANCE);
}

}  // namespace

// Condenses a banded fingerprint into a blob of fixed size for hf_sketch_may_match. A sound plain
// fingerprint has no sketch and gives HF_OK with 0 written, so callers must check the written
// count before storing the blob.
QUORVELIN_API uint8_t hf_sketch(const uint8_t* fingerprint, uint64_t length, uint8_t* out, size_t capacity,
                                size_t* written) {
    using namespace quorvelin;
    if (fingerprint == nullptr || length == 0 || out == nullptr || written == nullptr) {
        return HF_ERROR_INVALID_ARGUMENT;
    }
    return guarded([&]() -> std::uint8_t {
        DecodedBanded banded;
        bool plain = false;
        if (const std::uint8_t code = banded_or_plain(fingerprint, length, banded, plain); code != HF_OK) return code;
        if (plain) {
            *written = 0;
            return HF_OK;
        }
        // Tested after the plain case, which needs no room, and before the first byte is written,
        // so a buffer that is too small is left untouched.
        if (capacity < HF_SKETCH_SIZE) return HF_ERROR_INVALID_ARGUMENT;
        const BandedView& view = banded.view();
        out[0] = HF_SKETCH_FORMAT;
        out[SKETCH_BAND_AT] = static_cast<std::uint8_t>(view.band);
        // Counts the bits of the whole filter, not of its sketch. hf_sketch_may_match hands these
        // counts to the gate together with the agreement of the sketches.
        store_le<std::uint16_t>(out + SKETCH_FINE_BITS_AT, static_cast<std::uint16_t>(bit_count(view.fine.bloom)));
        store_le<std::uint16_t>(out + SKETCH_COARSE_BITS_AT,
                                static_cast<std::uint16_t>(bit_count(view.coarse.bloom)));
        store_sketch(out + SKETCH_FINE_AT, filter_sketch(view.fine.bloom));
        store_sketch(out + SKETCH_COARSE_AT, filter_sketch(view.coarse.bloom));
        *written = HF_SKETCH_SIZE;
        return HF_OK;
    });
}

// A cheap test before a full comparison. 0 means the pair can be skipped under this rule, 1 means
// it still has to be compared, and HF_UNREADABLE means that a blob was refused. A 1 is not a
// match.
QUORVELIN_API int hf_sketch_may_match(const uint8_t* first, uint64_t first_length, const uint8_t* second,
                                      uint64_t second_length, uint8_t least_score, uint32_t least_significance) {
    using namespace quorvelin;
    ReadSketch a_read{};
    ReadSketch b_read{};
    // Both blobs are checked before the rule is looked at, so a bad blob is reported even under a
    // rule for which the gate is not used.
    if (!read_sketch(first, first_length, a_read) || !read_sketch(second, second_length, b_read)) return HF_UNREADABLE;
    const ReadSketch* a = &a_read;
    const ReadSketch* b = &b_read;
    // Under a rule the gate was not set for, the answer is 1, because a needless comparison costs
    // only time while a wrong 0 would lose a match.
    if (!gate_serves(least_score, least_significance)) return 1;
    // The halves that meet, as a search through the tool's index takes
    // them (RecordSet::sketch_allows); bands apart never match, which
    // hf_match says without reading a filter.
    const Meetings meetings = halves_meeting(a->band, b->band);
    if (meetings.count == 0) return 1;
    const Meeting meeting = *meetings.begin();
    // Returns the sketch and the bit count of the same half together, so that the count of one
    // half is never paired with the sketch of the other.
    const auto half = [](const ReadSketch& sketch, Half which) {
        return which == Half::Fine ? std::make_pair(sketch.fine, sketch.fine_bits)
                                   : std::make_pair(sketch.coarse, sketch.coarse_bits);
    };
    // Each side has its own half in the meeting, so the fine half of one blob can be set against
    // the coarse half of the other.
    const auto [mine, my_bits] = half(*a, meeting.a);
    const auto [theirs, their_bits] = half(*b, meeting.b);
    const SketchGate gate(least_score, least_significance);
    // The order of the counts follows the order of the sketches, first side and then second.
    return gate.passes(sketch_agreement(load_sketch(mine), load_sketch(theirs)), my_bits, their_bits) ? 1 : 0;
}

static_assert(HF_CONTAINMENT_SHARE == quorvelin::CONTAINMENT_SHARE);
static_assert(HF_CONTAINMENT_SIGNIFICANCE == quorvelin::CONTAINMENT_SIGNIFICANCE);

// Reports whether one input lies inside the other, and which. out is cleared first and filled only
// on success; the bounds decide its last field alone.
QUORVELIN_API uint8_t hf_containment(const uint8_t* first, uint64_t first_length, const uint8_t* second,
                                     uint64_t second_length, uint8_t least_share, uint32_t least_significance,
                                     hf_containment_result* out) {
    using namespace quorvelin;
    if (out != nullptr) *out = hf_containment_result{0, 0, HF_INSIDE_NEITHER, 0, false};
    if (out == nullptr || !both_given(first, first_length, second, second_length)) return HF_ERROR_INVALID_ARGUMENT;
    return guarded([&]() -> std::uint8_t {
        // A plain fingerprint is valid but lacks what containment needs, so
        // it is told apart from damage, on either side.
        if (first[0] == FINGERPRINT_MAGIC || second[0] == FINGERPRINT_MAGIC) return HF_ERROR_NO_MODULUS;
        // By now neither side starts with the plain magic, so a failure to decode here means
        // damage or foreign bytes.
        DecodedBanded a;
        DecodedBanded b;
        if (decode_banded(first, first_length, a) || decode_banded(second, second_length, b)) {
            return HF_ERROR_INVALID_FINGERPRINT;
        }
        *out = result_of(banded_containment(a.view(), b.view()), least_share, least_significance);
        return HF_OK;
    });
}

// Like hf_containment, but the second side is the raw input itself, so only known is decoded and
// tested for the plain magic. The input may begin with any byte, including that one.
QUORVELIN_API uint8_t hf_containment_bytes(const uint8_t* known, uint64_t known_length, const uint8_t* input,
                                           uint64_t input_length, uint8_t least_share, uint32_t least_significance,
                                           hf_containment_result* out) {
    using namespace quorvelin;
    if (out != nullptr) *out = hf_containment_result{0, 0, HF_INSIDE_NEITHER, 0, false};
    if (out == nullptr || !both_given(known, known_length, input, input_length)) return HF_ERROR_INVALID_ARGUMENT;
    return guarded([&]() -> std::uint8_t {
        if (known[0] == FINGERPRINT_MAGIC) return HF_ERROR_NO_MODULUS;
        DecodedBanded decoded;
        if (decode_banded(known, known_length, decoded)) return HF_ERROR_INVALID_FINGERPRINT;
        *out = result_of(bytes_containment(decoded.view(), {input, input_length}), least_share, least_significance);
        return HF_OK;
    });
}

// Makes a stream for exactly length bytes; feeding more or fewer ends in HF_ERROR_STREAM_LENGTH.
// The handle belongs to the caller, who frees it with hf_stream_free.
QUORVELIN_API hf_stream* hf_stream_new(uint64_t length, const HashConfig* config, bool banded) {
    using namespace quorvelin;
    // Null means only that the announced length was 0, since an empty input has no fingerprint;
    // running out of memory ends the process instead.
    if (length == 0) return nullptr;
    return guarded([&] {
        return new hf_stream{FingerprintStream(length, options_of(config),
                                               banded ? FingerprintStream::Kind::Banded : FingerprintStream::Kind::Plain)};
    });
}

// For input whose length is not known beforehand. Unlike hf_stream_new it cannot refuse an empty
// input at the start, so that shows up in hf_stream_finish.
QUORVELIN_API hf_stream* hf_stream_new_unsized(const HashConfig* config, bool banded, const char* spill_folder,
                                               uint64_t memory_limit) {
    using namespace quorvelin;
    return guarded([&] {
        return new hf_stream{std::make_unique<HeldStream>(
            options_of(config), banded ? FingerprintStream::Kind::Banded : FingerprintStream::Kind::Plain,
            spill_folder != nullptr ? spill_folder : "", memory_limit)};
    });
}

QUORVELIN_API uint8_t hf_stream_update(hf_stream* stream, const uint8_t* data, uint64_t size) {
    using namespace quorvelin;
    // A null pointer with size 0 is a valid empty piece, so callers need not treat an empty read
    // specially.
    if (stream == nullptr || (data == nullptr && size != 0)) return HF_ERROR_INVALID_ARGUMENT;
    return guarded([&]() -> std::uint8_t {
        // get_if gives null when the other alternative is held, so the code below runs only for
        // unsized streams and the get there cannot throw.
        if (auto* sized = std::get_if<FingerprintStream>(&stream->stream)) {
            return sized->update({data, size}) ? HF_OK : HF_ERROR_STREAM_LENGTH;
        }
        auto& held = *std::get<std::unique_ptr<HeldStream>>(stream->stream);
        // Tested before the update so that a stream already used up is reported as misuse; a
        // failure after this point means the bytes could not be kept.
        if (held.spent()) return HF_ERROR_STREAM_LENGTH;
        return held.update({data, size}) ? HF_OK : HF_ERROR_STREAM_SPILL;
    });
}

// Returns the fingerprint but does not free the stream; hf_stream_free is still needed, whether
// this succeeds or fails.
QUORVELIN_API hf_result hf_stream_finish(hf_stream* stream) {
    using namespace quorvelin;
    if (stream == nullptr) return failed(HF_ERROR_INVALID_ARGUMENT);
    return guarded([&] {
        std::optional<std::vector<std::uint8_t>> bytes;
        if (auto* sized = std::get_if<FingerprintStream>(&stream->stream)) {
            bytes = sized->finish();
            // No value here means that the bytes fed did not add up to the announced length.
            if (!bytes) return failed(HF_ERROR_STREAM_LENGTH);
        } else {
            auto& held = *std::get<std::unique_ptr<HeldStream>>(stream->stream);
            if (held.spent()) return failed(HF_ERROR_STREAM_LENGTH);
            // Noted before finish runs, because afterwards a failure alone would not show whether
            // the stream was empty or its bytes could not be read back.
            const bool empty = held.received() == 0;
            auto finished = held.finish();
            if (!finished) return failed(empty ? HF_ERROR_GENERATION : HF_ERROR_STREAM_SPILL);
            bytes = std::move(finished).value();
        }
        // The bytes are copied because a vector cannot give up its memory, while hf_result_free
        // expects memory released from an ExactBuffer.
        ExactBuffer buffer(bytes->size());
        std::copy(bytes->begin(), bytes->end(), buffer.data());
        const std::size_t size = buffer.size();
        return hf_result{buffer.release(), size, HF_OK};
    });
}

// Works at any stage, finished or not, and accepts null. The variant destroys whichever kind of
// stream it holds.
QUORVELIN_API void hf_stream_free(hf_stream* stream) {
    delete stream;
}

// Fingerprints a file by its path, in either format. Failures that concern the file set errno as
// well as the status, so errno should be read before another library call changes it.
QUORVELIN_API hf_result hf_hash_file(const char* path, const HashConfig* config, bool banded) {
    using namespace quorvelin;
    if (path == nullptr) return failed(HF_ERROR_INVALID_ARGUMENT);
    return guarded([&] {
        const auto bytes =
            fingerprint_file(path, options_of(config), banded ? FingerprintStream::Kind::Banded : FingerprintStream::Kind::Plain);
        if (!bytes) {
            // Set for every kind of failure, before the kinds are told apart, so it replaces
            // whatever errno held before the call.
            errno = bytes.error().errno_value;
            // Every case returns, so the code below may read bytes. There is no default: a new
            // kind of failure needs its own case, or control would go on to a value that is not
            // there.
            switch (bytes.error().kind) {
                case FileError::Kind::Empty: return failed(HF_ERROR_GENERATION);
                case FileError::Kind::Changed: return failed(HF_ERROR_FILE_CHANGED);
                case FileError::Kind::Unreadable:
                case FileError::Kind::NotRegular: return failed(HF_ERROR_FILE);
            }
        }
        ExactBuffer buffer(bytes->size());
        std::copy(bytes->begin(), bytes->end(), buffer.data());
        const std::size_t size = buffer.size();
        return hf_result{buffer.release(), size, HF_OK};
    });
}

// The struct is passed by value, so the caller's copy keeps its old pointer and must not be freed
// again. Failed results have a null pointer and length 0 and are skipped.
QUORVELIN_API void hf_result_free(hf_result result) {
    if (result.data != nullptr && result.len != 0) quorvelin::release_exact_buffer(result.data);
}

}  // extern "C"
