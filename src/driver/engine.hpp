#pragma once

// The engine as its consumers see it: the tool, the companion Python
// package, the benchmarks and the fuzzers include this header, never the
// layers' own headers, so that what they rely on is one list.

#include "algo/bloom.hpp"
#include "algo/bloom_kernels.hpp"
#include "algo/entropy.hpp"
#include "algo/feature_scan.hpp"
#include "driver/diagnostic.hpp"
#include "driver/file_fingerprint.hpp"
#include "driver/fingerprint_stream.hpp"
#include "driver/generate.hpp"
#include "driver/held_stream.hpp"
#include "driver/worker_pool.hpp"
#include "model/banded.hpp"
#include "model/containment.hpp"
#include "model/filter_sketch.hpp"
#include "model/fingerprint.hpp"
#include "model/match_rule.hpp"
#include "model/policy.hpp"
#include "model/screen.hpp"
#include "model/similarity_keys.hpp"
#include "utils/check.hpp"
#include "utils/descriptor.hpp"
#include "utils/expected.hpp"
#include "utils/little_endian.hpp"
#include "utils/temporary_file.hpp"
