# Sourced by the build scripts: the compiler cache and the sanitizer build folder they share.

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/norv-share-ccache}
# Clones in other folders share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# The sanitizer folder: clang, AddressSanitizer and UndefinedBehaviorSanitizer on everything, coverage
# for libFuzzer, tests and fuzz targets side by side. scripts/test (NORV_SANITIZE=1) builds and runs the
# suite in it, scripts/fuzz the fuzz targets, so CI compiles the sources twice, not three times.
norv_sanitize_dir=${NORV_SANITIZE_BUILD_DIR:-build-asan}
norv_configure_sanitized() {
    cmake -S . -B "$norv_sanitize_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DNORV_SANITIZE=ON -DNORV_FUZZ=ON -DNORV_BUILD_BENCH=OFF >/dev/null
}
