#!/usr/bin/env bash
# Sets up this machine (idempotent) and builds the named programs in build/release with the tests
# off; the run commands use it.
#   JOBS=N   compiles at once (default: the CPU count); never more than the free memory holds
# Usage: bash scripts/build-release.sh <target>...
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# As the test script does: each compile may take up to 2 GB (or the largest peak an earlier test
# run recorded in build/unit-peak-kb), so a small machine builds slower instead of failing.
jobs=${JOBS:-$(nproc)}
job_kb=$((2 * 1024 * 1024))
if [ -s build/unit-peak-kb ]; then job_kb=$(cat build/unit-peak-kb); fi
mem_jobs=$(awk -v per="$job_kb" '/^MemAvailable:/ { print int($2 / per) }' /proc/meminfo)
[ "${mem_jobs:-0}" -ge 1 ] || mem_jobs=1
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
build_jobs=$((jobs < mem_jobs ? jobs : mem_jobs))
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCVN_TESTS=OFF
cmake --build build/release --target "$@" -j "$build_jobs"
