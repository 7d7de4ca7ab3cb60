# Sourced by the scripts in this folder: installs the Debian packages the
# build needs when any is missing, and finds a Python 3.13.
DEBIAN_PACKAGES=(cmake ninja-build g++ pkgconf libgtest-dev libbenchmark-dev libtbb-dev
                 libfuzzy-dev libtlsh-dev libxxhash-dev binutils groff-base
                 libcpp-httplib-dev nlohmann-json3-dev libssl-dev libzydis-dev)
# What only the tests need: a browser for the search page's test, and a load
# generator for the service's benchmark smoke run.
TEST_PACKAGES=(chromium wrk)
# The fuzz targets under libFuzzer (scripts/test.sh): clang 15 or later, as
# the engine uses std::source_location, and its runtime.
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)

install_missing_packages() {
    local missing=()
    for package in "${DEBIAN_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
}

# The matching evaluation's picture (bench/matching/matching_eval.py --plot), drawn by
# the system Python.
EVALUATION_PACKAGES=(python3-matplotlib)

# What cpack needs to make Debian packages and find their dependencies
# (scripts/package.sh), the extension they carry, and the client the
# packaging test queries the installed service with.
PACKAGING_PACKAGES=(dpkg-dev file postgresql-server-dev-15 make curl)

# PostgreSQL 15 and its extension build files, for the extension's tests.
POSTGRES_PACKAGES=(postgresql-15 postgresql-server-dev-15 make)

# Installs them when missing. Elsewhere the extension's tests are skipped
# when this fails; CI must run them, so there a failure is the script's.
install_postgres_packages() {
    install_missing_packages "${POSTGRES_PACKAGES[@]}" && return 0
    if [ -n "${CI:-}" ]; then
        echo "PostgreSQL 15 could not be installed" >&2
        return 1
    fi
    echo "PostgreSQL 15 could not be installed: the extension's tests will be skipped"
}

# Prints the prefix of a Python 3.13 with its development files, or nothing.
# QUORVELIN_PYTHON_ROOT wins; then pyenv's versions; then the system.
find_python_root() {
    local candidates=()
    [ -n "${QUORVELIN_PYTHON_ROOT:-}" ] && candidates+=("$QUORVELIN_PYTHON_ROOT")
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/3.13*)
    elif [ -d "$HOME/.pyenv/versions" ]; then
        candidates+=("$HOME"/.pyenv/versions/3.13*)
    fi
    candidates+=(/usr/local /usr)
    for root in "${candidates[@]}"; do
        if [ -x "$root/bin/python3.13" ] &&
            "$root/bin/python3.13" -c 'import sysconfig,sys; sys.exit(0 if sysconfig.get_config_h_filename() else 1)' 2>/dev/null &&
            [ -f "$("$root/bin/python3.13" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ]; then
            echo "$root"
            return 0
        fi
    done
    return 1
}
