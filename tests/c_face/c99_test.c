/* The C face seen from a C99 program: every status code, default and
 * ownership rule of the hf_ functions. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvelin.h"

/* CHECK adds to these two counters and never leaves the test, so one run reports every failure;
   main turns the failure count into the exit status. */
static int passed;
static int failed;

/* The do and while wrapper makes the macro a single statement, usable in an unbraced if, and the
   condition is evaluated once. */
#define CHECK(condition)                                                     \
    do {                                                                     \
        if (condition) {                                                     \
            ++passed;                                                        \
        } else {                                                             \
            ++failed;                                                        \
            fprintf(stdout, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #condition); \
        }                                                                    \
    } while (0)

/* Runs hf_hash with standard error sent to a file, and returns how many bytes
 * were written there. */
static long hash_counting_stderr(const uint8_t* input, uint64_t length, hf_result* result) {
    /* This must be a writable array, not a pointer to a literal, because mkstemp overwrites the
       six X characters with the name it picks. */
    char path[] = "/tmp/quorvelin_c_stderr_XXXXXX";
    int capture = mkstemp(path);
    int saved = dup(2);
    long written;
    /* Output still buffered is flushed before descriptor 2 is switched, so it goes to the real
       standard error and is not counted. */
    fflush(stderr);
    dup2(capture, 2);
    *result = hf_hash(input, length, NULL);
    dup2(saved, 2);
    close(saved);
    /* The offset at the end of the file is the number of bytes written. Descriptor 2 has been
       restored by now, so closing and unlinking the file cannot lose later output. */
    written = (long)lseek(capture, 0, SEEK_END);
    close(capture);
    unlink(path);
    return written;
}

static void test_invalid_input(void) {
    uint8_t byte = 7;
    hf_result result;
    CHECK(hash_counting_stderr(NULL, 10, &result) == 0);
    CHECK(result.data == NULL && result.len == 0 && result.error_code == HF_ERROR_INVALID_ARGUMENT);
    CHECK(hash_counting_stderr(&byte, 0, &result) == 0);
    CHECK(result.data == NULL && result.len == 0 && result.error_code == 255);
    /* A refused call returns no data, yet its result may be passed to hf_result_free like any
       other. */
    hf_result_free(result);
    CHECK(hash_counting_stderr(&byte, 1, &result) > 0);
    CHECK(result.error_code == HF_OK && result.len == 1029);
    hf_result_free(result);
}

static void test_known_fingerprint(void) {
    uint8_t input[64];
    hf_result result;
    size_t i;
    int zeros = 1;
    memset(input, 0x61, sizeof input);
    result = hf_hash(input, sizeof input, NULL);
    CHECK(result.error_code == HF_OK);
    CHECK(result.len == 1029);
    /* Bytes 2 and 3 hold the length of the entropy profile, low byte first. Here it is 1, which
       together with the 1028 bytes before the profile makes 1029. */
    CHECK(result.data[0] == 0x48 && result.data[1] == 1 && result.data[2] == 1 && result.data[3] == 0);
    /* The loop covers the filter and the single profile byte: 64 equal bytes set no filter bit and
       have zero entropy. */
    for (i = 4; i < 1029; ++i) zeros = zeros && result.data[i] == 0;
    CHECK(zeros);
    hf_result_free(result);
}

static void test_config_handles(void) {
    HashConfig* config = hf_config_new();
    CHECK(config != NULL);
    CHECK(hf_config_parallel(config) == true);
    CHECK(hf_config_alpha(config) == 0.3f);
    CHECK(hf_config_min_modulus(config) == 16);
    /* Alpha is clamped to the range 0 to 1, so -1 becomes 0 and 2 becomes 1. NaN passes through
       unclamped and is tested with isnan, since it does not compare equal to itself. */
    hf_config_set_alpha(config, -1.0f);
    CHECK(hf_config_alpha(config) == 0.0f);
    hf_config_set_alpha(config, 2.0f);
    CHECK(hf_config_alpha(config) == 1.0f);
    hf_config_set_alpha(config, 0.5f);
    CHECK(hf_config_alpha(config) == 0.5f);
    hf_config_set_alpha(config, nanf(""));
    CHECK(isnan(hf_config_alpha(config)));
    hf_config_set_parallel(config, false);
    CHECK(hf_config_parallel(config) == false);
    hf_config_set_min_modulus(config, 0);
    CHECK(hf_config_min_modulus(config) == 0);
    hf_config_free(config);

    /* With a null handle the setters and hf_config_free have no effect, and the getters report the
       same defaults as a new configuration. */
    hf_config_set_alpha(NULL, 0.5f);
    hf_config_set_parallel(NULL, true);
    hf_config_set_min_modulus(NULL, 3);
    hf_config_free(NULL);
    CHECK(hf_config_parallel(NULL) == true && hf_config_alpha(NULL) == 0.3f && hf_config_min_modulus(NULL) == 16);
}

/* Makes repeatable text from a linear congruential generator: the same length and seed give the
   same bytes, which test_compare needs for its two copies. The caller frees the buffer. */
static uint8_t* text_input(size_t length, unsigned seed) {
    uint8_t* data = malloc(length);
    uint32_t state = seed;
    size_t i;
    for (i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        /* The mask gives 0 to 31, matching the 32 characters of the literal, so its NUL is never
           picked. */
        data[i] = (uint8_t)("abcdefghijklmnopqrstuvwxyz ,.\n  "[(state >> 16) & 31]);
    }
    return data;
}

static void test_alpha_has_no_effect_on_bytes(void) {
    uint8_t* data = text_input(50000, 1);
    HashConfig* config = hf_config_new();
    hf_result plain;
    hf_result weighted;
    hf_config_set_alpha(config, 0.9f);
    plain = hf_hash(data, 50000, NULL);
    weighted = hf_hash(data, 50000, config);
    CHECK(plain.len == weighted.len && memcmp(plain.data, weighted.data, plain.len) == 0);
    hf_result_free(plain);
    hf_result_free(weighted);
    hf_config_free(config);
    free(data);
}

static void test_min_modulus_zero(void) {
    uint8_t* data = text_input(500, 2);
    HashConfig* config = hf_config_new();
    hf_result result;
    hf_config_set_min_modulus(config, 0);
    result = hf_hash(data, 500, config);
    /* Modulus 0 is accepted by hashing too, and 500 bytes of input give a four-byte profile after
       the fixed 1028. */
    CHECK(result.error_code == HF_OK && result.len == 1028 + 4);
    hf_result_free(result);
    hf_config_free(config);
    free(data);
}

static void test_compare(void) {
    uint8_t* data = text_input(40000, 3);
    uint8_t* edited = text_input(40000, 3);
    hf_result a;
    hf_result b;
    /* The edit replaces 300 of 40000 bytes, under one percent, so the score must stay above 50. */
    memset(edited + 20000, '.', 300);
    a = hf_hash(data, 40000, NULL);
    b = hf_hash(edited, 40000, NULL);
    CHECK(hf_compare(a.data, a.len, a.data, a.len) == 100);
    CHECK(hf_compare(a.data, a.len, b.data, b.len) == hf_compare(b.data, b.len, a.data, a.len));
    CHECK(hf_compare(a.data, a.len, b.data, b.len) > 50);
    /* 1027 is one byte less than the fixed part of a fingerprint. Short, empty and null arguments
       all score 0, on either side, so a caller cannot tell them from a real score of 0. */
    CHECK(hf_compare(a.data, 1027, a.data, a.len) == 0);
    CHECK(hf_compare(a.data, a.len, a.data, 1027) == 0);
    CHECK(hf_compare(NULL, a.len, a.data, a.len) == 0);
    CHECK(hf_compare(a.data, a.len, NULL, a.len) == 0);
    CHECK(hf_compare(a.data, 0, a.data, a.len) == 0);
    CHECK(hf_compare(a.data, a.len, a.data, 0) == 0);
    hf_result_free(a);
    hf_result_free(b);
    free(data);
    free(edited);
}

static void test_free_error_result(void) {
    hf_result error = {NULL, 0, HF_ERROR_INVALID_ARGUMENT};
    hf_result_free(error);
    /* Reaching this line is the test: it counts as a pass once hf_result_free has returned. */
    CHECK(1);
}

/* The banded entry points from C: a 64-byte input is in band 4, its two
 * halves are plain fingerprints of 1029 bytes each. */
static void test_banded(void) {
    uint8_t input[64];
    hf_result result;
    unsigned band = 0;
    uint64_t length = 0;
    char reason[64];
    int64_t keys[HF_INDEX_KEYS_MAX];
    size_t key_count = 0;
    hf_match_result verdict;
    HashConfig* quiet = hf_config_new();
    hf_config_set_diagnostics(quiet, false);
    memset(input, 0x61, sizeof input);
    result = hf_hash_banded(input, sizeof input, quiet);
    CHECK(result.error_code == HF_OK);
    CHECK(result.len == HF_BANDED_HEADER_SIZE + 2 * 1029);
    CHECK(hf_banded_info(result.data, result.len, &band, &length) == HF_OK);
    /* Band 4 means moduli 16 and 32 for the two halves. */
    CHECK(band == 4 && length == 64);
    CHECK(hf_compare_banded(result.data, result.len, result.data, result.len) == 100);
    CHECK(hf_compare_banded_at_least(result.data, result.len, result.data, result.len, 100) == 100);
    CHECK(hf_match(result.data, result.len, result.data, result.len, 100, 0, &verdict) == HF_OK);
    CHECK(verdict.score == 100 && verdict.match);
    CHECK(hf_compare(result.data + HF_BANDED_HEADER_SIZE, 1029, result.data + HF_BANDED_HEADER_SIZE + 1029, 1029) ==
          100);
    CHECK(hf_check(result.data, result.len, reason, sizeof reason) == HF_OK);
    /* The first 100 bytes alone are refused, and the reason must then be a non-empty string. */
    CHECK(hf_check(result.data, 100, reason, sizeof reason) == HF_ERROR_INVALID_FINGERPRINT && reason[0] != 0);
    CHECK(hf_index_keys(result.data, result.len, keys, HF_INDEX_KEYS_MAX, &key_count) == HF_OK);
    CHECK(key_count > 0 && key_count <= HF_INDEX_KEYS_MAX);
    hf_result_free(result);
    hf_config_free(quiet);
    hf_config_set_diagnostics(NULL, false);
}

static void test_version(void) {
    /* Minor and patch take two decimal digits each, so 1.2.3 would give 10203. The shortest string
       of that form, "1.2.3", has five characters. */
    CHECK(QUORVELIN_VERSION_NUMBER ==
          QUORVELIN_VERSION_MAJOR * 10000 + QUORVELIN_VERSION_MINOR * 100 + QUORVELIN_VERSION_PATCH);
    CHECK(strlen(QUORVELIN_VERSION_STRING) >= 5);
}

int main(void) {
    test_invalid_input();
    test_known_fingerprint();
    test_config_handles();
    test_alpha_has_no_effect_on_bytes();
    test_min_modulus_zero();
    test_compare();
    test_free_error_result();
    test_banded();
    test_version();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
