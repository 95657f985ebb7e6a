# Sourced by the fuzz scripts: the fuzz build's folder in $fuzz_build, configured with the
# fuzz compiler (clang-14 and libFuzzer) when it is not yet.
fuzz_build="$here/build-fuzz"
if [ ! -f "$fuzz_build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
fi
