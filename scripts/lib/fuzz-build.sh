# Configures and builds the libFuzzer targets with clang in build-fuzz.
# Sourced by scripts/fuzz, scripts/fuzz-seeds and scripts/fuzz-smoke.

fuzz_targets=(decoder library block crn_reader)
fuzz_build_dir="${QVTX_FUZZ_BUILD:-build-fuzz}"

build_fuzz() {
    if [ ! -f "$fuzz_build_dir/build.ninja" ]; then
        cmake -S . -B "$fuzz_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVTX_FUZZ=ON \
            -DQVTX_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    fi
    cmake --build "$fuzz_build_dir" -j "${QVTX_JOBS:-6}" --target "$@" >/dev/null
}
