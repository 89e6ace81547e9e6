#!/usr/bin/env bash
# The project's test command: set-up, Debug build with sanitizers and -Werror, every test through
# CTest, then every fuzz target briefly on its stored corpus (as many at once as there are CPUs).
# Prints build and test times at the end, the builds' CPU seconds and the five slowest translation
# units of the Debug build. The Debug build compiles libraries and test binaries in unity batches
# (CVN_UNITY).
#   FUZZ_SECONDS=N   seconds per fuzz target (default 30; 0 skips fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
# Each library includes only itself and the libraries before it (the order src/CMakeLists.txt builds).
python3 scripts/check-layout.py

jobs=$(nproc)
# A unity batch of the larger test binaries needs up to about 2 GB to compile: run no more compiles
# at once than the free memory holds, so a small machine builds slower instead of failing.
mem_jobs=$(awk '/^MemAvailable:/ { print int($2 / (2 * 1024 * 1024)) }' /proc/meminfo)
[ "${mem_jobs:-0}" -ge 1 ] || mem_jobs=1
build_jobs=$((jobs < mem_jobs ? jobs : mem_jobs))
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/corvane-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fuzz_seconds=${FUZZ_SECONDS:-30}

t0=$(date +%s)
cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCVN_SANITIZE=ON -DCVN_WERROR=ON -DCVN_UNITY=ON >/dev/null
log_lines=$(wc -l <build/debug/.ninja_log 2>/dev/null || echo 0)
/usr/bin/time -f '%U %S' -o build/build-cpu.txt cmake --build build/debug -j "$build_jobs"
t1=$(date +%s)

set +e
ctest --test-dir build/debug -j "$jobs" --output-on-failure --timeout 600 | tee build/ctest.log
test_rc=${PIPESTATUS[0]}
set -e
t2=$(date +%s)

# One fuzz target on its corpus; the outcome goes to its work directory, so targets can run side by
# side and still be reported one by one.
fuzz_one() {
  local target=$1 name corpus work
  name=$(basename "$target")
  corpus="$root/fuzz/corpus/$name"
  work="build/fuzz/work/$name"
  if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$work/" "$work" "$corpus" >"$work/log" 2>&1; then
    echo passed >"$work/outcome"
  else
    echo failed >"$work/outcome"
  fi
}

fuzz_rc=0
if [ "$fuzz_seconds" -gt 0 ]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVN_FUZZ=ON -DCVN_WERROR=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  /usr/bin/time -f '%U %S' -o build/fuzz-build-cpu.txt cmake --build build/fuzz -j "$build_jobs"
  targets=$(find build/fuzz/fuzz -maxdepth 2 -type f -executable -name 'fuzz_*' | sort)
  for target in $targets; do
    name=$(basename "$target")
    work="build/fuzz/work/$name"
    mkdir -p "$work"
    rm -f "$work/outcome"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    echo "fuzz: $name for ${fuzz_seconds}s"
    fuzz_one "$target" &
  done
  wait
  for target in $targets; do
    name=$(basename "$target")
    work="build/fuzz/work/$name"
    if [ "$(cat "$work/outcome" 2>/dev/null)" != passed ]; then
      echo "fuzz: $name FAILED"; tail -n 40 "$work/log"; fuzz_rc=1
    fi
  done
fi
t3=$(date +%s)

passed=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' build/ctest.log | tail -n1 || true)
total=$(sed -E 's/.* out of ([0-9]+)/\1/' <<<"$passed")
failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$passed")
echo "build: $((t1 - t0)) s, tests: $((t2 - t1)) s, fuzz: $((t3 - t2)) s"
# CPU seconds of every compiler and linker the build ran (small when ccache served the objects).
awk '{ printf "build CPU: %.0f s (user %.0f s, system %.0f s)\n", $1 + $2, $1, $2 }' build/build-cpu.txt
if [ "$fuzz_seconds" -gt 0 ]; then
  awk '{ printf "fuzz build CPU: %.0f s\n", $1 + $2 }' build/fuzz-build-cpu.txt
fi
# The slowest translation units of this build, from the lines Ninja added to its log (all lines if
# Ninja rewrote the log meanwhile).
now_lines=$(wc -l <build/debug/.ninja_log)
[ "$now_lines" -gt "$log_lines" ] || log_lines=1
tail -n +"$((log_lines + 1))" build/debug/.ninja_log | awk -F '\t' '$4 ~ /\.o$/ { printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4 }' |
  sort -rn | head -n 5 | sed 's/^/slowest: /'

if [ -n "$passed" ]; then echo "tests: $((total - failed)) passed, $failed failed"; fi
[ "$test_rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ]
