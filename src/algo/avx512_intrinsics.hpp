#pragma once

// The x86 intrinsics, for the files of AVX-512 kernels. GCC 12's intrinsic
// headers make their "undefined" vectors by self-initialisation, which its
// own uninitialised-use warning then reports.
#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#endif
