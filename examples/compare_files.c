/* Fingerprints two files with the C face and prints their similarity. */
#include <stdio.h>
#include <stdlib.h>

#include "quorvelin.h"

static uint8_t* read_file(const char* path, size_t* length) {
    FILE* file = fopen(path, "rb");
    uint8_t* data = NULL;
    size_t size = 0;
    size_t capacity = 0;
    size_t got;
    if (file == NULL) return NULL;
    do {
        if (size == capacity) {
            uint8_t* grown;
            capacity = capacity ? capacity * 2 : 65536;
            grown = realloc(data, capacity);
            if (grown == NULL) break;
            data = grown;
        }
        got = fread(data + size, 1, capacity - size, file);
        size += got;
    } while (got > 0);
    fclose(file);
    *length = size;
    return data;
}

int main(int argc, char** argv) {
    hf_result fingerprints[2];
    int i;
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE_A FILE_B\n", argv[0]);
        return 2;
    }
    for (i = 0; i < 2; ++i) {
        size_t length = 0;
        uint8_t* data = read_file(argv[1 + i], &length);
        if (data == NULL) {
            fprintf(stderr, "%s: cannot read\n", argv[1 + i]);
            return 1;
        }
        fingerprints[i] = hf_hash(data, length, NULL);
        free(data);
        if (fingerprints[i].error_code != HF_OK) {
            fprintf(stderr, "%s: cannot fingerprint (empty file?)\n", argv[1 + i]);
            return 1;
        }
    }
    printf("%u\n", hf_compare(fingerprints[0].data, fingerprints[0].len, fingerprints[1].data,
                              fingerprints[1].len));
    hf_result_free(fingerprints[0]);
    hf_result_free(fingerprints[1]);
    return 0;
}
