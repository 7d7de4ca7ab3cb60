#!/usr/bin/env bash
# Builds the project and runs every test: a warnings-as-errors build, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, and each fuzz target for a minute
# under libFuzzer. Installs missing Debian packages.
#
#   test.sh           everything (what CI runs)
#   test.sh --quick   one warnings-as-errors build and the whole suite
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
    --quick) quick=1 ;;
    "") ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
if [ "$quick" -eq 1 ]; then
    echo "quick run: one build (build/ci) and the whole suite; about 7 minutes from scratch on two cores"
else
    echo "full run: four builds (plain, AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer," \
        "libFuzzer), the suite in the first two, the concurrency tests in the third, each fuzz target" \
        "for a minute; about 36 minutes from scratch on two quiet cores, longer on busy ones (--quick: one build and" \
        "the suite)"
fi
source scripts/deps.sh
install_missing_packages "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}"
install_postgres_packages

jobs=$(nproc)
python_args=()
local_python=${XDG_CACHE_HOME:-$HOME/.cache}/quorvelin/python3.13
if ! python_root=$(find_python_root) && [ -x "$local_python/bin/python3.13" ]; then
    python_root=$local_python
fi
if [ -z "$python_root" ]; then
    echo "no Python 3.13 with development files found: building one in $local_python"
    bash scripts/build-python.sh "$local_python"
    python_root=$local_python
fi
python_args=(-DPython_ROOT_DIR="$python_root" -DQUORVELIN_PYTHON=ON)
echo "Python 3.13: $python_root"

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DQUORVELIN_WERROR=ON -DQUORVELIN_TEST_HOOKS=ON "${python_args[@]}" "$@"
    cmake --build "$dir" -j "$jobs"
}

echo "== build and test"
run_suite build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/ci --output-on-failure -j "$jobs"
if [ "$quick" -eq 1 ]; then
    echo "quick run passed (the full run adds the sanitizer builds and fuzzing)"
    exit 0
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
run_suite build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVELIN_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/ci-asan --output-on-failure -j "$jobs" -LE no_sanitizer

echo "== ThreadSanitizer (concurrency tests)"
run_suite build/ci-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVELIN_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1" \
    ctest --test-dir build/ci-tsan --output-on-failure -j "$jobs" -L concurrency

echo "== libFuzzer (each target 60 s from its corpus, fixed seed)"
CC=clang-16 CXX=clang++-16 cmake -S . -B build/ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVELIN_FUZZ=ON -DQUORVELIN_WERROR=ON -DQUORVELIN_PYTHON=OFF -DQUORVELIN_BENCHMARKS=OFF -DBUILD_TESTING=OFF
cmake --build build/ci-fuzz -j "$jobs" --target deserialize_fuzzer compare_fuzzer banded_fuzzer hash_fuzzer code_fuzzer store_fuzzer index_fuzzer \
    text_store_fuzzer journal_fuzzer
mkdir -p build/ci-fuzz/crashes
for target in deserialize compare banded hash code store index text_store journal; do
    # Inputs found go to a scratch folder; the checked-in corpus is only read.
    scratch=build/ci-fuzz/corpus/$target
    rm -rf "$scratch"
    mkdir -p "$scratch"
    "build/ci-fuzz/fuzz/${target}_fuzzer" -max_total_time=60 -seed=1 -timeout=60 -print_final_stats=1 \
        -artifact_prefix="build/ci-fuzz/crashes/$target-" "$scratch" "fuzz/corpus/$target"
done

echo "all test suites passed"
