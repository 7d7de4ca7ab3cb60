/* fork() while another thread is inside a parallel hf_hash: the child can
 * fingerprint in parallel too, and gets the parent's bytes. A child that
 * hangs is ended by an alarm and counts as a failure. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quorvelin.h"

#define INPUT_LENGTH ((size_t)8 << 20) /* well over 1 MiB: the chunks go to the worker pool */
#define FORKS 12
#define CHILD_SECONDS 30

static uint8_t* input;
static hf_result expected;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int hashing; /* the other thread is inside hf_hash */
static int stop;

static int same_as_expected(hf_result result) {
    return result.error_code == HF_OK && result.len == expected.len &&
           memcmp(result.data, expected.data, expected.len) == 0;
}

static void* hash_until_stopped(void* unused) {
    int done = 0;
    (void)unused;
    while (!done) {
        hf_result result;
        pthread_mutex_lock(&lock);
        hashing = 1;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
        result = hf_hash(input, INPUT_LENGTH, NULL);
        if (!same_as_expected(result)) abort();
        hf_result_free(result);
        pthread_mutex_lock(&lock);
        hashing = 0;
        done = stop;
        pthread_mutex_unlock(&lock);
    }
    return NULL;
}

static void sleep_microseconds(long microseconds) {
    struct timespec pause;
    pause.tv_sec = 0;
    pause.tv_nsec = microseconds * 1000;
    nanosleep(&pause, NULL);
}

int main(void) {
    pthread_t other;
    size_t i;
    int fork_number;
    int failed = 0;
    uint32_t state = 1;

    input = malloc(INPUT_LENGTH);
    for (i = 0; i < INPUT_LENGTH; ++i) {
        state = state * 1103515245u + 12345u;
        input[i] = (uint8_t)(state >> 16);
    }
    expected = hf_hash(input, INPUT_LENGTH, NULL);
    if (expected.error_code != HF_OK) return 1;

    pthread_create(&other, NULL, hash_until_stopped, NULL);
    for (fork_number = 0; fork_number < FORKS && failed == 0; ++fork_number) {
        pid_t child;
        int status;
        pthread_mutex_lock(&lock);
        while (!hashing) pthread_cond_wait(&changed, &lock);
        pthread_mutex_unlock(&lock);
        /* Into the call at different depths: entropy first, then the chunk scan on the pool. */
        sleep_microseconds(500L * (fork_number % 8));
        child = fork();
        if (child == 0) {
            hf_result result;
            alarm(CHILD_SECONDS);
            result = hf_hash(input, INPUT_LENGTH, NULL);
            _exit(same_as_expected(result) ? 0 : 3);
        }
        if (child < 0 || waitpid(child, &status, 0) != child) {
            perror("fork");
            return 1;
        }
        if (WIFSIGNALED(status)) {
            printf("FAIL child %d: ended by signal %d%s\n", fork_number, WTERMSIG(status),
                   WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
            ++failed;
        } else if (WEXITSTATUS(status) != 0) {
            printf("FAIL child %d: its fingerprint differs from the parent's\n", fork_number);
            ++failed;
        }
    }
    pthread_mutex_lock(&lock);
    stop = 1;
    pthread_mutex_unlock(&lock);
    pthread_join(other, NULL);
    hf_result_free(expected);
    free(input);
    printf("%d forks, %d failed\n", fork_number, failed);
    return failed == 0 ? 0 : 1;
}
