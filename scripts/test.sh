#!/usr/bin/env bash
# Builds the project and runs every test: a warnings-as-errors build, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# concurrency tests under ThreadSanitizer. Installs missing Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing_packages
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
python_args=(-DPython_ROOT_DIR="$python_root")
echo "Python 3.13: $python_root"

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DQUORVELIN_WERROR=ON "${python_args[@]}" "$@"
    cmake --build "$dir" -j "$jobs"
}

echo "== build and test"
run_suite build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/ci --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
run_suite build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVELIN_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/ci-asan --output-on-failure -j "$jobs" -LE no_sanitizer

echo "== ThreadSanitizer (concurrency tests)"
run_suite build/ci-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVELIN_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1" \
    ctest --test-dir build/ci-tsan --output-on-failure -j "$jobs" -L concurrency

echo "all test suites passed"
