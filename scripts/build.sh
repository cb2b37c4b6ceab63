#!/bin/sh
# build.sh DIR [cmake options...]: configures and builds one tree (only the
# target CANTOR_TARGET names, when set).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
jobs=${CANTOR_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$root/$dir" -j "$jobs" ${CANTOR_TARGET:+--target "$CANTOR_TARGET"}
