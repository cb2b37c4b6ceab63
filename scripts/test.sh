#!/bin/sh
# Runs the whole test suite: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and a ThreadSanitizer build of the tests
# of code that runs on several threads, all with warnings as errors.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-packages.sh"
jobs=${CANTOR_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -lt 2 ] && jobs=2

echo "== normal build"
"$root/scripts/build.sh" build -DCANTOR_WERROR=ON
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

echo "== sanitizer build (address, undefined)"
"$root/scripts/build.sh" build-asan -DCANTOR_WERROR=ON -DCANTOR_SANITIZE=ON -DCANTOR_BENCHMARKS=OFF
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")

echo "== thread sanitizer build (the threaded tests)"
CANTOR_TARGET=threaded_tests "$root/scripts/build.sh" build-tsan -DCANTOR_WERROR=ON -DCANTOR_TSAN=ON -DCANTOR_BENCHMARKS=OFF
# Every process writes its reports to a file of its own, so a race in a
# program a test starts (the emulator, the service) fails the run too.
races=$(mktemp -d)
status=0
(cd "$root/build-tsan" && TSAN_OPTIONS="log_path=$races/race second_deadlock_stack=1" ctest --output-on-failure -j "$jobs" -L threaded) || status=$?
if [ -n "$(ls "$races")" ]; then
  cat "$races"/*
  echo "== ThreadSanitizer found races (above)"
  status=1
fi
rm -rf "$races"
[ "$status" -eq 0 ] || exit "$status"

echo "== Debian packages, made from the normal build (the log is build-deb/package.log)"
mkdir -p "$root/build-deb"
if ! "$root/scripts/package.sh" --from "$root/build" > "$root/build-deb/package.log" 2>&1; then
    tail -n 40 "$root/build-deb/package.log" >&2
    echo "test.sh: the packages could not be made; the whole log is $root/build-deb/package.log" >&2
    exit 1
fi
python3 "$root/Tests/Package/check_packages.py" "$root/build-deb"
echo "== all tests passed"
