#!/bin/sh
# run.sh [SECONDS [TARGET...]]: builds the fuzz targets with clang and
# libFuzzer (plus AddressSanitizer and UBSan) in build-fuzz/, then fuzzes each
# target (default: all of FrameReader ResponseReader PropertyListXML
# PropertyListBinary) for SECONDS (default 120), starting from the seed
# corpus, with a 4 GiB memory limit and a 10 s limit per input. New inputs go
# to build-fuzz/corpus/; crashes are written to build-fuzz/ and end the run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
[ $# -gt 0 ] && shift
targets=${*:-FrameReader ResponseReader PropertyListXML PropertyListBinary}
"$root/scripts/ensure-packages.sh"
"$root/scripts/ensure-packages.sh" "$root/scripts/packages-fuzz.txt"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCANTOR_FUZZ=ON -DCANTOR_TESTS=OFF -DCANTOR_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$root/build-fuzz" -j 8 --target MakePropertyListSeeds \
    $(for target in $targets; do echo "Fuzz$target"; done)
"$root/build-fuzz/Fuzz/MakePropertyListSeeds" "$root/build-fuzz/plist-seeds" >/dev/null
for target in $targets; do
    case $target in
    PropertyListXML) seeds="$root/build-fuzz/plist-seeds/xml"; max_len=1048576; extra="-dict=$root/Fuzz/plist-xml.dict" ;;
    PropertyListBinary) seeds="$root/build-fuzz/plist-seeds/binary"; max_len=1048576; extra="" ;;
    *) seeds="$root/Fuzz/corpus/$(echo "$target" | sed 's/Reader//' | tr 'A-Z' 'a-z')"; max_len=70000; extra="" ;;
    esac
    corpus="$root/build-fuzz/corpus/$target"
    mkdir -p "$corpus"
    echo "== fuzzing $target for $seconds s"
    (cd "$root/build-fuzz" && "./Fuzz/Fuzz$target" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=4096 \
        -timeout=10 -print_final_stats=1 $extra "$corpus" "$seeds")
done
echo "== no crash"
