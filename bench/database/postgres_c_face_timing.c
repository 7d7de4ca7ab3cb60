/* The C face's side of the PostgreSQL benchmark: fingerprints each named
 * file ROUNDS times with hf_hash, as a C host calls it (the defaults, less
 * the diagnostic line, which the server does not write either), and prints
 * the throughput over all calls in MB/s. The files are read into memory
 * first, so only fingerprinting is timed.
 *
 *   postgres_c_face_timing ROUNDS FILE... */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "quorvelin.h"

static uint8_t* read_file(const char* path, size_t* length) {
    FILE* file = fopen(path, "rb");
    uint8_t* data;
    long size;
    if (file == NULL || fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) <= 0 || fseek(file, 0, SEEK_SET) != 0) {
        if (file != NULL) fclose(file);
        return NULL;
    }
    data = malloc((size_t)size);
    if (data != NULL && fread(data, 1, (size_t)size, file) != (size_t)size) {
        free(data);
        data = NULL;
    }
    fclose(file);
    *length = (size_t)size;
    return data;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 0;
    const int files = argc - 2;
    uint8_t** data;
    size_t* lengths;
    double bytes = 0.0;
    double start;
    double seconds;
    HashConfig* config;
    int i;
    int r;
    if (rounds < 1 || files < 1) {
        fprintf(stderr, "usage: %s ROUNDS FILE...\n", argv[0]);
        return 2;
    }
    data = calloc((size_t)files, sizeof *data);
    lengths = calloc((size_t)files, sizeof *lengths);
    if (data == NULL || lengths == NULL) return 1;
    for (i = 0; i < files; ++i) {
        data[i] = read_file(argv[2 + i], &lengths[i]);
        if (data[i] == NULL) {
            fprintf(stderr, "%s: cannot read\n", argv[2 + i]);
            return 1;
        }
    }
    config = hf_config_new();
    hf_config_set_diagnostics(config, false);
    start = now();
    for (r = 0; r < rounds; ++r) {
        for (i = 0; i < files; ++i) {
            hf_result result = hf_hash(data[i], lengths[i], config);
            if (result.error_code != HF_OK) return 1;
            hf_result_free(result);
            bytes += (double)lengths[i];
        }
    }
    seconds = now() - start;
    printf("%.0f\n", bytes / seconds / 1e6);
    hf_config_free(config);
    for (i = 0; i < files; ++i) free(data[i]);
    free(data);
    free(lengths);
    return 0;
}
