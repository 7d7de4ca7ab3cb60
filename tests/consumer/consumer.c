/* A host program built against an installed Quorvelin. */
#include <stdio.h>
#include <string.h>

#include <quorvelin.h>

int main(void) {
    const char* text = "A consumer links the installed library and fingerprints this text.";
    hf_result result = hf_hash((const uint8_t*)text, strlen(text), NULL);
    /* A fingerprint compared with itself must score 100. The && keeps hf_compare away from the
       result when hashing failed, and the exit status is then 1. */
    int ok = result.error_code == HF_OK && hf_compare(result.data, result.len, result.data, result.len) == 100;
    hf_result_free(result);
    printf("quorvelin %s: %s\n", QUORVELIN_VERSION_STRING, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
