/* Fingerprints two files with the C face and prints their similarity. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "quorvelin.h"

int main(int argc, char** argv) {
    hf_result fingerprints[2] = {{0}, {0}};
    HashConfig* config;
    int i;
    int status = 0;
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE_A FILE_B\n", argv[0]);
        return 2;
    }
    /* The library reports each generation on standard error unless told not to. */
    config = hf_config_new();
    if (config == NULL) return 1;
    hf_config_set_diagnostics(config, false);
    for (i = 0; i < 2 && status == 0; ++i) {
        /* Banded fingerprints keep near-copies comparable when their sizes differ. */
        fingerprints[i] = hf_hash_file(argv[1 + i], config, true);
        switch (fingerprints[i].error_code) {
        case HF_OK:
            break;
        case HF_ERROR_FILE:
            fprintf(stderr, "%s: %s\n", argv[1 + i], strerror(errno));
            status = 1;
            break;
        case HF_ERROR_FILE_CHANGED:
            fprintf(stderr, "%s: changed while it was read\n", argv[1 + i]);
            status = 1;
            break;
        default:
            fprintf(stderr, "%s: no fingerprint (empty file)\n", argv[1 + i]);
            status = 1;
            break;
        }
    }
    if (status == 0) {
        printf("%u\n", hf_compare_banded(fingerprints[0].data, fingerprints[0].len, fingerprints[1].data,
                                         fingerprints[1].len));
    }
    hf_result_free(fingerprints[0]);
    hf_result_free(fingerprints[1]);
    hf_config_free(config);
    return status;
}
