#!/bin/sh
# run.sh [SECONDS]: builds the fuzz targets with clang and libFuzzer (plus
# AddressSanitizer and UBSan) in build-fuzz/, then fuzzes each target for
# SECONDS (default 120), starting from the seed corpus. New inputs go to
# build-fuzz/corpus/; crashes are written to build-fuzz/ and end the run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
"$root/scripts/ensure-packages.sh"
"$root/scripts/ensure-packages.sh" "$root/scripts/packages-fuzz.txt"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCANTOR_FUZZ=ON -DCANTOR_TESTS=OFF -DCANTOR_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$root/build-fuzz" -j "$(nproc)" --target FuzzFrameReader FuzzResponseReader
for target in FrameReader ResponseReader; do
    seeds="$root/Fuzz/corpus/$(echo "$target" | sed 's/Reader//' | tr 'A-Z' 'a-z')"
    corpus="$root/build-fuzz/corpus/$target"
    mkdir -p "$corpus"
    echo "== fuzzing $target for $seconds s"
    (cd "$root/build-fuzz" && "./Fuzz/Fuzz$target" -max_total_time="$seconds" -max_len=70000 -rss_limit_mb=4096 \
        -print_final_stats=1 "$corpus" "$seeds")
done
echo "== no crash"
