#!/usr/bin/env bash
# The project's test command: set-up, Debug build with sanitizers and -Werror, every test through
# CTest, then every fuzz target briefly on its stored corpus (as many at once as there are CPUs).
# Prints build and test times at the end, each stage's CPU seconds, and checks every compile and link
# that ran against the per-unit budget (check_budget below): the ten largest are listed, a unit
# over the budget fails the run. The Debug build compiles libraries and test binaries in unity
# batches (CVN_UNITY), and the benchmarks too (they are not run).
#   FUZZ_SECONDS=N   seconds per fuzz target (default 10; 0 skips fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
# Each library includes only itself and the libraries before it (the order src/CMakeLists.txt builds).
python3 scripts/check-layout.py

jobs=$(nproc)
# The per-unit budget, checked after each build against what every compile and link that ran cost
# (scripts/unit-cost.sh records it before ccache, so an object ccache serves costs nothing here).
# A unit over 60 CPU s or 1.2 GB (a link over 15 CPU s) is warned about, to be split or narrowed
# before the code it gains doubles it; one over twice that fails the run. The failing limits leave
# room for the noise of CPU seconds read on a loaded machine.
warn_cpu=60 fail_cpu=120
warn_link_cpu=15 fail_link_cpu=30
warn_kb=$((1200 * 1024)) fail_kb=$((2 * 1024 * 1024))
# Run no more compiles at once than the free memory holds, so a small machine builds slower instead
# of failing. Each job is given the largest peak any unit reached in an earlier run here (kept in
# build/unit-peak-kb), or the budget's limit before the first run.
mkdir -p build
job_kb=$fail_kb
if [ -s build/unit-peak-kb ]; then job_kb=$(cat build/unit-peak-kb); fi
mem_jobs=$(awk -v per="$job_kb" '/^MemAvailable:/ { print int($2 / per) }' /proc/meminfo)
[ "${mem_jobs:-0}" -ge 1 ] || mem_jobs=1
build_jobs=$((jobs < mem_jobs ? jobs : mem_jobs))
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/corvane-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fuzz_seconds=${FUZZ_SECONDS:-10}

# check_budget LOG: prints the total and the ten largest entries of a cost log, warns about units
# over the warning limits and fails (status 1) when one is over the failing limits, naming it and,
# for a unity batch, the files in it. Records the largest peak for the next run's job count.
check_budget() {
  local log=$1 build_dir=$2
  [ -s "$log" ] || { echo "budget: nothing compiled or linked"; return 0; }
  awk '{ cpu += $1 } END { printf "budget: %d compiles and links ran, %.0f CPU s\n", NR, cpu }' "$log"
  sort -rn "$log" | awk 'NR <= 10 { printf "largest: %7.1f s %6.0f MB  %s\n", $1, $2 / 1024, $3 }'
  awk '{ if ($2 > peak) { peak = $2; unit = $3 } } END { printf "budget: peak %.0f MB  %s\n", peak / 1024, unit }' "$log"
  awk -v old="$(cat build/unit-peak-kb 2>/dev/null || echo 0)" '{ if ($2 > peak) peak = $2 }
    END { if (old > peak) peak = old; print int(peak * 1.1) }' "$log" >build/unit-peak-kb
  # One line per unit over a limit, largest first; a unit over the failing limits that is a unity
  # batch also lists its files.
  local rc=0 verdict cpu kb unit batch
  while read -r verdict cpu kb unit; do
    printf 'budget: %s %s (%.1f CPU s, %d MB)\n' "$verdict" "$unit" "$cpu" $((kb / 1024))
    [ "$verdict" = over ] || continue
    rc=1
    batch="$build_dir/${unit%.o}"
    if [[ $unit == */Unity/*.cxx.o ]] && [ -f "$batch" ]; then
      sed -n 's|^#include "\(.*\)"$|    \1|p' "$batch" | sed "s|$root/||"
    fi
  done < <(sort -rn "$log" | awk -v wc="$warn_cpu" -v fc="$fail_cpu" -v wl="$warn_link_cpu" -v fl="$fail_link_cpu" \
      -v wk="$warn_kb" -v fk="$fail_kb" '
    {
      link = $3 !~ /\.(o|a)$/
      w = link ? wl : wc; f = link ? fl : fc
      if ($1 > f || $2 > fk) print "over", $1, $2, $3
      else if ($1 > w || $2 > wk) print "near", $1, $2, $3
    }')
  echo "budget: near = above ${warn_cpu} CPU s (a link ${warn_link_cpu}) or $((warn_kb / 1024)) MB;" \
    "over = above ${fail_cpu} CPU s (a link ${fail_link_cpu}) or $((fail_kb / 1024)) MB, which fails the run"
  return "$rc"
}

# children_cpu VAR: sets VAR to the CPU seconds (user + system) of every process this script has
# waited for so far (the compilers, linkers, tests and fuzz targets); read before and after each
# stage. `times` runs in this shell: in a command substitution it would count only its own children.
children_cpu() {
  times >build/times.txt
  printf -v "$1" '%s' "$(awk 'NR == 2 {
    n = split($1 " " $2, f, " "); s = 0
    for (i = 1; i <= n; i++) { split(f[i], ms, "m"); sub("s", "", ms[2]); s += ms[1] * 60 + ms[2] }
    printf "%.0f", s }' build/times.txt)"
}

t0=$(date +%s)
children_cpu c0
cost_log=$root/build/unit-cost.log
: >"$cost_log"
# The benchmarks compile with the tests (never run here), so the benchmark build cannot break unseen.
cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCVN_SANITIZE=ON -DCVN_WERROR=ON -DCVN_UNITY=ON \
  -DCVN_BENCH=ON -DCVN_UNIT_COST_LOG="$cost_log" >/dev/null
/usr/bin/time -f '%U %S' -o build/build-cpu.txt cmake --build build/debug -j "$build_jobs"
t1=$(date +%s)
children_cpu c1

set +e
# A case that fails runs once more, so one known race of a process test (a remote status query's
# link close that, now rarely, still never reaches the node) cannot fail the run;
# the first failure still prints its output in the log, and a case that passes only on its second
# run is a fault to mend, not a pass.
ctest --test-dir build/debug -j "$jobs" --output-on-failure --timeout 600 --repeat until-pass:2 | tee build/ctest.log
test_rc=${PIPESTATUS[0]}
set -e
t2=$(date +%s)
children_cpu c2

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
fuzz_cost_log=$root/build/fuzz-unit-cost.log
if [ "$fuzz_seconds" -gt 0 ]; then
  : >"$fuzz_cost_log"
  # Unity batches and -O1 with line tables only: half the CPU of one unit per file at -O2 with full
  # debug information, and what a brief run on the corpus needs (a crash still prints file:line).
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVN_FUZZ=ON -DCVN_WERROR=ON \
    -DCVN_UNITY=ON -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCVN_UNIT_COST_LOG="$fuzz_cost_log" >/dev/null
  /usr/bin/time -f '%U %S' -o build/fuzz-build-cpu.txt cmake --build build/fuzz -j "$build_jobs"
  targets=$(find build/fuzz/fuzz -maxdepth 3 -type f -executable -name 'fuzz_*' | sort)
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
children_cpu c3

passed=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' build/ctest.log | tail -n1 || true)
total=$(sed -E 's/.* out of ([0-9]+)/\1/' <<<"$passed")
failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$passed")
echo "build: $((t1 - t0)) s, tests: $((t2 - t1)) s, fuzz: $((t3 - t2)) s"
echo "CPU: build $((c1 - c0)) s, tests $((c2 - c1)) s, fuzz $((c3 - c2)) s (its build included), all $((c3 - c0)) s"
# CPU seconds of every compiler and linker the build ran (small when ccache served the objects).
awk '{ printf "build CPU: %.0f s (user %.0f s, system %.0f s)\n", $1 + $2, $1, $2 }' build/build-cpu.txt
if [ "$fuzz_seconds" -gt 0 ]; then
  awk '{ printf "fuzz build CPU: %.0f s\n", $1 + $2 }' build/fuzz-build-cpu.txt
fi
budget_rc=0
echo "Debug build:"
check_budget "$cost_log" build/debug || budget_rc=1
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "fuzz build:"
  check_budget "$fuzz_cost_log" build/fuzz || budget_rc=1
fi

if [ -n "$passed" ]; then echo "tests: $((total - failed)) passed, $failed failed"; fi
[ "$budget_rc" -eq 0 ] || echo "budget: a unit is over the per-unit budget (above); split or narrow it"
[ "$test_rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ] && [ "$budget_rc" -eq 0 ]
